// Class references: a value that names a class, makes new instances of it and tells whether an
// object is of that class or a descendant. Graphic classes and plug-in wrapper classes use it.
#pragma once

#include <memory>
#include <typeinfo>

namespace velmira {

template <class Base, class... Args>
class TClassRef {
public:
    using Factory = std::unique_ptr<Base> (*)(Args...);
    using Test = bool (*)(const Base*);

    TClassRef() = default;

    template <class T>
    static TClassRef Of() {
        static_assert(std::is_base_of_v<Base, T>);
        return TClassRef(&typeid(T), [](Args... args) -> std::unique_ptr<Base> {
            return std::make_unique<T>(args...);
        }, [](const Base* object) { return dynamic_cast<const T*>(object) != nullptr; });
    }

    explicit operator bool() const { return FType != nullptr; }
    // Creates an instance through the class's constructor.
    std::unique_ptr<Base> Create(Args... args) const { return FCreate(args...); }
    // True when object is of this class or derives from it; an empty reference matches nothing.
    bool IsInstance(const Base* object) const { return object && FTest && FTest(object); }
    const std::type_info& Type() const { return *FType; }

    friend bool operator==(const TClassRef& a, const TClassRef& b) {
        return a.FType == b.FType || (a.FType && b.FType && *a.FType == *b.FType);
    }

private:
    TClassRef(const std::type_info* type, Factory create, Test test)
        : FType(type), FCreate(create), FTest(test) {}

    const std::type_info* FType = nullptr;
    Factory FCreate = nullptr;
    Test FTest = nullptr;
};

}  // namespace velmira
