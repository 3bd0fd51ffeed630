// The plug-in collection: the one-instance rule, the list operations, format registration,
// the search with its folders and events, and FindPluginList.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "SpiTestSupport.h"
#include "base/WinText.h"
#include "spi/PeImage.h"
#include "spi/Spis.h"

namespace velmira {
namespace {

using namespace spitest;
using enum TSPISearchOption;

// Without a backslash the search gives npos, and npos + 1 is 0, so a bare name comes back whole.
// C:\a\b.spi gives b.spi.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// Keeps collection order, so comparing the result checks both which plug-ins are held and where
// they stand.
std::vector<std::string> Names(const TSPIs& spis) {
    std::vector<std::string> names;
    for (int i = 0; i < spis.Count(); ++i) names.push_back(BaseName(spis.GetPlugins(i).FileName()));
    return names;
}

// The return value is the length without the NUL and directly sizes the view over the buffer it
// has just filled.
std::string SystemFolder() {
    wchar_t buffer[MAX_PATH];
    return Utf8FromWide(std::wstring_view(buffer, GetSystemDirectoryW(buffer, MAX_PATH)));
}

std::string WindowsFolder() {
    wchar_t buffer[MAX_PATH];
    return Utf8FromWide(std::wstring_view(buffer, GetWindowsDirectoryW(buffer, MAX_PATH)));
}

// ---- One collection per run ----

TEST(SPIsInstance, ASecondCollectionIsRefusedAndTheFirstStaysInForce) {
    // Stops the test at once if an earlier one left a collection behind, since the first one made
    // here would then be refused too.
    ASSERT_EQ(SusiePlugins(), nullptr);
    {
        // The inner block ends the life of the first collection, so that the checks after it see
        // the state without one.
        TSPIs first;
        EXPECT_EQ(SusiePlugins(), &first);
        // Caught by hand and not with EXPECT_THROW, because the text of the message is checked as
        // well.
        try {
            TSPIs second;
            ADD_FAILURE() << "the second collection was made";
        } catch (const ESPIDupCreateSPIs& e) {
            EXPECT_EQ(e.Message(), "TSPIs は複数生成できません");
        }
        // The refused constructor must not have replaced or cleared the pointer to the collection
        // in force; the Add that follows shows that this one still works.
        EXPECT_EQ(SusiePlugins(), &first);
        first.Add(std::make_unique<TAmSPI>(PluginPath("vlm_am")));
        EXPECT_EQ(first.Count(), 1);
    }
    EXPECT_EQ(SusiePlugins(), nullptr);
    EXPECT_FALSE(IsLoaded(PluginPath("vlm_am"))) << "the collection frees its wrappers";
    // Once the first is destroyed its place is free, so the rule is one collection at a time and
    // not one for the life of the process.
    TSPIs again;
    EXPECT_EQ(SusiePlugins(), &again);
}

TEST(SPIsInstance, StartsWithTheSusieAndApplicationFoldersAndSearchesWhenLoaded) {
    TSPIs spis;
    // The two low bits are spsSusieDir and spsAppDir, by the table of the next test.
    EXPECT_EQ(spis.SearchOptions().Bits(), 0b000011);
    EXPECT_TRUE(spis.AutoSearch());
    EXPECT_EQ(spis.Count(), 0);
    EXPECT_FALSE(spis.OnSearch());
    EXPECT_FALSE(spis.OnPictureRegister());
}

// The bit is written out by hand, so that a change in the order of the enumeration fails the test
// instead of moving along with it.
struct OptionCase {
    TSPISearchOption option;
    int bit;
};

TEST(SPIsSearchOptions, EachOptionIsTheBitOfItsOrdinal) {
    const OptionCase cases[] = {{spsSusieDir, 0}, {spsAppDir, 1},     {spsCurrentDir, 2},
                                {spsSystemDir, 3}, {spsWindowsDir, 4}, {spsAppPluginDir, 5}};
    for (const OptionCase& c : cases) {
        // Checks both directions, option to bit and bit to option, then takes the option out of
        // the full set. For spsCurrentDir, bit 2, the set goes from 0x3F to 0x3B.
        const TSPISearchOptions one{c.option};
        EXPECT_EQ(one.Bits(), 1 << c.bit) << c.bit;
        EXPECT_TRUE(TSPISearchOptions::FromBits(static_cast<uint8_t>(1 << c.bit)).Contains(c.option)) << c.bit;
        TSPISearchOptions all = TSPISearchOptions::FromBits(0x3F);
        all.Exclude(c.option);
        EXPECT_FALSE(all.Contains(c.option)) << c.bit;
        EXPECT_EQ(all.Bits(), 0x3F & ~(1 << c.bit)) << c.bit;
    }
}

// An empty folder has to stay empty, because a lone backslash would name the root of the current
// drive.
TEST(SPIsAddBackslash, AddsOneUnlessEmptyOrPresent) {
    const struct {
        const char* folder;
        const char* expected;
        const char* why;
    } cases[] = {
        {"", "", "empty stays empty"},
        {"C:\\", "C:\\", "a drive root keeps its one backslash"},
        {"C:\\plugins", "C:\\plugins\\", "a folder gets one"},
        {"C:\\plugins\\", "C:\\plugins\\", "a folder that has one gets no second"},
        {"C:\\\xe3\x82\xbd", "C:\\\xe3\x82\xbd\\", "a name ending in a multi-byte character"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddBackslash(c.folder), c.expected) << c.why;
}

// ---- The list ----

TEST(SPIsList, InsertExchangeIndexOfRemoveAndDelete) {
    const std::string basic = PluginPath("vlm_basic"), am = PluginPath("vlm_am"), xn = PluginPath("vlm_xn");
    TSPIs spis;
    // Add appends, Insert at 0 goes in front, and Insert at 2 is then the same as Count, the
    // highest index allowed. The order becomes am, basic, xn.
    spis.Add(std::make_unique<TInSPI>(basic));
    spis.Insert(0, std::make_unique<TAmSPI>(am));
    spis.Insert(2, std::make_unique<TXnSPI>(xn));
    EXPECT_EQ(Names(spis), (std::vector<std::string>{"vlm_am.spi", "vlm_basic.spi", "vlm_xn.spi"}));

    // The pointer stays good while other entries move, so it can name the same wrapper after the
    // Exchange below. It dangles once Remove has destroyed the wrapper.
    TSPI* const middle = &spis.GetPlugins(1);
    EXPECT_EQ(spis.IndexOf(middle), 1);
    EXPECT_EQ(spis.IndexOfSPIName(basic), 1);
    std::string otherCase = basic;
    otherCase.back() = 'I';  // ...\vlm_basic.spI
    EXPECT_EQ(spis.IndexOfSPIName(otherCase), -1) << "names compare exactly";
    EXPECT_EQ(spis.IndexOfSPIName("vlm_basic.spi"), -1) << "the whole path counts";

    // Swaps the two ends and leaves the middle entry at index 1.
    spis.Exchange(0, 2);
    EXPECT_EQ(Names(spis), (std::vector<std::string>{"vlm_xn.spi", "vlm_basic.spi", "vlm_am.spi"}));

    // Wraps the same file as an entry of the collection but is another object, which shows that
    // Remove and IndexOf go by the wrapper and not by its file name.
    TAmSPI stranger(am);
    spis.Remove(&stranger);
    EXPECT_EQ(spis.Count(), 3) << "a wrapper not in the collection removes nothing";
    EXPECT_EQ(spis.IndexOf(&stranger), -1);

    spis.Remove(middle);
    EXPECT_EQ(Names(spis), (std::vector<std::string>{"vlm_xn.spi", "vlm_am.spi"}));
    EXPECT_FALSE(IsLoaded(basic)) << "removing destroys the wrapper";

    // After the middle entry has gone, index 0 is vlm_xn and only vlm_am is left for Clear.
    spis.Delete(0);
    EXPECT_FALSE(IsLoaded(xn));
    spis.Clear();
    EXPECT_EQ(spis.Count(), 0);
    // The system counts loads of one file: Clear gave back the collection's load of vlm_am, and
    // the one of the stranger keeps the library in the process.
    EXPECT_TRUE(IsLoaded(am)) << "the stranger still holds its own load";
}

// One call with an index out of range. badIndex is the number the message must name, and call gets
// a collection of two entries with a spare wrapper it may try to insert.
struct BadIndexCase {
    const char* why;
    int badIndex;
    std::function<void(TSPIs&, std::unique_ptr<TSPI>&)> call;
};

// With two entries, GetPlugins, Delete and Exchange take 0 to 1 and Insert takes 0 to 2. That is
// why 2 is wrong for the first three but Insert is tried with 3.
TEST(SPIsList, BadIndexesRaiseBeforeAnythingChanges) {
    const BadIndexCase cases[] = {
        {"GetPlugins below", -1, [](TSPIs& s, auto&) { s.GetPlugins(-1); }},
        {"GetPlugins at Count", 2, [](TSPIs& s, auto&) { s.GetPlugins(2); }},
        {"Insert below", -1, [](TSPIs& s, auto& spare) { s.Insert(-1, std::move(spare)); }},
        {"Insert past Count", 3, [](TSPIs& s, auto& spare) { s.Insert(3, std::move(spare)); }},
        {"Delete below", -1, [](TSPIs& s, auto&) { s.Delete(-1); }},
        {"Delete at Count", 2, [](TSPIs& s, auto&) { s.Delete(2); }},
        {"Exchange with Count", 2, [](TSPIs& s, auto&) { s.Exchange(0, 2); }},
        {"Exchange with a negative", -1, [](TSPIs& s, auto&) { s.Exchange(-1, 1); }},
    };
    // With a default class set, an import filter that got in by mistake would register its
    // formats, and the size check at the end would notice.
    TDefaultGraphicScope graphic(TGraphicClass::Of<TTestGraphic>());
    for (const BadIndexCase& c : cases) {
        TSPIs spis;
        spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_basic")));
        spis.Add(std::make_unique<TAmSPI>(PluginPath("vlm_am")));
        int registrations = 0;
        spis.SetOnPictureRegister([&](auto&&...) { ++registrations; });
        // An import filter, so that an insertion that went ahead would also call the registration
        // handler.
        std::unique_ptr<TSPI> spare = std::make_unique<TInSPI>(PluginPath("vlm_multi"));
        const size_t formats = TPicture::FileFormats().size();
        try {
            c.call(spis, spare);
            ADD_FAILURE() << c.why << ": no exception";
        } catch (const EListError& e) {
            // The message has to name the offending index, also for Exchange(0, 2), where the
            // first index is good and the second is not.
            EXPECT_EQ(e.Message(), Format(kListIndexErrorFormat, {std::to_string(c.badIndex)})) << c.why;
        }
        EXPECT_EQ(Names(spis), (std::vector<std::string>{"vlm_basic.spi", "vlm_am.spi"})) << c.why;
        EXPECT_TRUE(IsLoaded(PluginPath("vlm_basic"))) << c.why << ": nothing destroyed";
        EXPECT_TRUE(IsLoaded(PluginPath("vlm_am"))) << c.why << ": nothing destroyed";
        // The pointer survives the std::move in the call only if Insert checks the index before it
        // takes the wrapper over. If it had been taken, the wrapper would be lost with the
        // exception.
        EXPECT_NE(spare, nullptr) << c.why << ": the caller keeps a wrapper that was not inserted";
        EXPECT_EQ(registrations, 0) << c.why;
        EXPECT_EQ(TPicture::FileFormats().size(), formats) << c.why << ": nothing registered";
    }
}

// ---- Registering the formats of import filters ----

struct Registration {
    std::string extension;
    std::string description;
    TGraphicClass graphicClass;
};

// The entries the picture-format registry gained since it had `before` of them.
std::vector<Registration> RegisteredSince(size_t before) {
    // The format registry belongs to the process and keeps the entries of earlier tests, so a test
    // notes its size first and looks at what lies beyond. With 4 entries before and 7 now, entries
    // 4 to 6 are new.
    std::vector<Registration> added;
    const auto formats = TPicture::FileFormats();
    for (size_t i = before; i < formats.size(); ++i)
        added.push_back({formats[i].Extension, formats[i].Description, formats[i].GraphicClass});
    return added;
}

// One plug-in, the way to wrap it, the default class and handler in force, and the registrations
// expected in order.
struct RegisterCase {
    const char* why;
    const char* plugin;
    std::function<std::unique_ptr<TSPI>(const std::string&)> make;
    TGraphicClass defaultClass;
    // The handler, or none; it gets the extension and the class it may change.
    std::function<void(const std::string&, TGraphicClass&)> handler;
    std::vector<std::pair<std::string, TGraphicClass>> expected;  // extension and class registered
};

// Googletest finds this by the argument's type and prints the sentence in place of the raw bytes
// of the structure.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.why; }

class SPIsRegister : public testing::TestWithParam<RegisterCase> {};

// Two distinct classes, so that a class put in by a handler can be told from the default one.
const TGraphicClass kTest = TGraphicClass::Of<TTestGraphic>();
const TGraphicClass kOther = TGraphicClass::Of<TOtherTestGraphic>();

TEST_P(SPIsRegister, RegistersEachPatternsExtensionWithTheClassLeft) {
    const RegisterCase& c = GetParam();
    // Has to be set before Add, which is where registration takes place.
    TDefaultGraphicScope graphic(c.defaultClass);
    TSPIs spis;
    if (c.handler)
        spis.SetOnPictureRegister([&](TSPIs&, TInSPI&, const std::string& extension, const std::string&,
                                      TGraphicClass& graphicClass) { c.handler(extension, graphicClass); });
    // Taken just before Add, so that entries of earlier cases, which stay registered, do not count
    // here.
    const size_t before = TPicture::FileFormats().size();
    spis.Add(c.make(PluginPath(c.plugin)));
    const std::vector<Registration> added = RegisteredSince(before);
    // Has to stop the test on a mismatch, since the loop below indexes the expected list by the
    // entries that were added.
    ASSERT_EQ(added.size(), c.expected.size()) << c.why;
    for (size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i].extension, c.expected[i].first) << c.why;
        EXPECT_TRUE(added[i].graphicClass == c.expected[i].second) << c.why << ": entry " << i;
    }
    // Destroys the wrapper. The entries hold an extension, a description and a class, and they
    // have to stay without the plug-in that brought them.
    spis.Clear();
    EXPECT_EQ(RegisteredSince(before).size(), c.expected.size()) << c.why << ": registrations outlive the wrapper";
}

// The return type is spelled out so that the pointer to the derived class is converted to the base
// pointer that RegisterCase::make returns.
auto MakeIn = [](const std::string& path) -> std::unique_ptr<TSPI> { return std::make_unique<TInSPI>(path); };

// In these cases vlm_multi registers three formats in the order vm1, vm3, VM4. The entry with two
// patterns counts once, under its last extension, and the case of VM4 is kept as the plug-in gives
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, SPIsRegister,
    testing::Values(
        RegisterCase{"every format of an import filter, the last pattern's extension for a two-pattern entry",
                     "vlm_multi", MakeIn, kTest, nullptr, {{"vm1", kTest}, {"vm3", kTest}, {"VM4", kTest}}},
        RegisterCase{"a handler clearing the class suppresses that one registration only", "vlm_multi", MakeIn,
                     kTest,
                     [](const std::string& e, TGraphicClass& g) {
                         // An empty class means that this format is not registered. The next
                         // format starts again from the default class, so VM4 still comes in with
                         // kTest.
                         if (e == "vm3") g = TGraphicClass();
                     },
                     {{"vm1", kTest}, {"VM4", kTest}}},
        RegisterCase{"a handler may replace the class", "vlm_multi", MakeIn, kTest,
                     [](const std::string& e, TGraphicClass& g) {
                         // The class is passed by reference, and what the handler leaves in it is
                         // what gets registered, here kOther for vm1 alone.
                         if (e == "vm1") g = kOther;
                     },
                     {{"vm1", kOther}, {"vm3", kTest}, {"VM4", kTest}}},
        RegisterCase{"the default class is read afresh for every format", "vlm_multi", MakeIn, kTest,
                     [](const std::string& e, TGraphicClass&) {
                         // For vm1 the class was already handed over as kTest, so the new default
                         // shows from vm3 on. The scope object of the test puts the former default
                         // back afterwards.
                         if (e == "vm1") TSPIs::SetDefaultGraphic(kOther);
                     },
                     {{"vm1", kTest}, {"vm3", kOther}, {"VM4", kOther}}},
        RegisterCase{"no default class: nothing is registered", "vlm_multi", MakeIn, TGraphicClass(), nullptr, {}},
        RegisterCase{"no default class, but a handler supplies one", "vlm_basic", MakeIn, TGraphicClass(),
                     [](const std::string&, TGraphicClass& g) { g = kOther; }, {{"vtp", kOther}}},
        RegisterCase{"other kinds register nothing", "vlm_am",
                     [](const std::string& path) -> std::unique_ptr<TSPI> { return std::make_unique<TAmSPI>(path); },
                     kTest, [](const std::string&, TGraphicClass&) { ADD_FAILURE() << "handler called"; }, {}},
        RegisterCase{"a plain wrapper of an import filter's library registers nothing", "vlm_basic",
                     [](const std::string& path) -> std::unique_ptr<TSPI> { return std::make_unique<TSPI>(path); },
                     kTest, nullptr, {}}));

// Checks every argument of the handler: the collection as sender, the wrapper being added, the
// extension with its description, and the class preset to the default.
TEST(SPIsRegister, TheHandlerSeesTheCollectionTheWrapperAndEachPair) {
    TDefaultGraphicScope graphic(kTest);
    TSPIs spis;
    std::vector<std::string> seen;
    TSPI* wrapper = nullptr;
    spis.SetOnPictureRegister([&](TSPIs& sender, TInSPI& spi, const std::string& extension,
                                  const std::string& description, TGraphicClass& graphicClass) {
        EXPECT_EQ(&sender, &spis);
        // Kept for the check after Add that the handler was given the very object the collection
        // now holds, not a temporary one.
        wrapper = &spi;
        EXPECT_TRUE(graphicClass == kTest);
        seen.push_back(extension + "|" + description);
    });
    spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_multi")));
    EXPECT_EQ(wrapper, &spis.GetPlugins(0));
    ASSERT_EQ(seen.size(), 3u);
    // The description belongs to the whole entry and the extension to its last pattern, so the
    // two-pattern entry is seen as vm3 with a text that speaks of both.
    EXPECT_EQ(seen[0], "vm1|Multi one");
    EXPECT_EQ(seen[1], "vm3|Multi two and three");
}

// Add puts the wrapper into the collection before it registers formats, and it does not undo that
// when the handler throws. A search behaves differently: it drops the plug-in and goes on, as
// SPIsSearchErrors checks.
TEST(SPIsRegister, AnErrorOfADirectAddReachesTheCallerAndTheWrapperStays) {
    TDefaultGraphicScope graphic(kTest);
    TSPIs spis;
    spis.SetOnPictureRegister([](auto&&...) { throw EConvertError(std::string("refused")); });
    EXPECT_THROW(spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_basic"))), EConvertError);
    ASSERT_EQ(spis.Count(), 1);
    EXPECT_EQ(BaseName(spis.GetPlugins(0).FileName()), "vlm_basic.spi");
}

// ---- Search ----

TEST(SPIsSearch, AMaskWithAFolderSearchesThatFolderOnlyAndSkipsWhatIsNoPlugin) {
    TScratchFolder folder;
    folder.Copy("vlm_basic", "m_filter.spi");
    folder.Copy("vlm_am", "m_archive.spi");
    folder.Copy("vlm_notlib", "m_notlib.spi");
    folder.Copy("vlm_nogetplugininfo", "m_noinfo.spi");
    folder.Copy("vlm_noissupported", "m_nosupport.spi");
    const std::string hidden = folder.Copy("vlm_basic", "m_hidden.spi");
    // Hidden files are passed over, although this one is a copy of a usable plug-in.
    SetFileAttributesW(WideFromUtf8(hidden).c_str(), FILE_ATTRIBUTE_HIDDEN);
    const std::string readOnly = folder.Copy("vlm_xn", "m_readonly.spi");
    // Read-only and system attributes do not keep a file out, only the hidden one does.
    SetFileAttributesW(WideFromUtf8(readOnly).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    // A folder whose name fits the mask must not be taken for a library.
    CreateDirectoryW(WideFromUtf8(folder.File("m_folder.spi")).c_str(), nullptr);
    folder.Copy("vlm_basic", "m_other.txt");

    TSPIs spis;
    spis.SetSearchOptions(TSPISearchOptions::FromBits(0x3F));  // every folder: none may play a part
    spis.Search(folder.Path() + "\\*.spi");

    std::vector<std::string> names = Names(spis);
    // The order in which a folder lists its files is up to the file system, so the names are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m_archive.spi", "m_filter.spi", "m_readonly.spi"}));
    for (int i = 0; i < spis.Count(); ++i)
        EXPECT_EQ(spis.GetPlugins(i).FileName(), folder.File(BaseName(spis.GetPlugins(i).FileName())));
    EXPECT_FALSE(IsLoaded(folder.File("m_noinfo.spi")));
    EXPECT_FALSE(IsLoaded(folder.File("m_nosupport.spi")));

    spis.Search(folder.Path() + "\\*.spi");
    EXPECT_EQ(spis.Count(), 3) << "paths already in the collection are not loaded again";
    // The attribute has to go before the scratch folder is removed, because Windows refuses to
    // delete a read-only file.
    SetFileAttributesW(WideFromUtf8(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(SPIsSearch, EveryFileThatCannotBeUsedIsReportedWithTheReason) {
    TScratchFolder folder;
    const std::string good = folder.Copy("vlm_basic", "r_good.spi");
    const std::string notLibrary = folder.Copy("vlm_notlib", "r_notlib.spi");
    const std::string noInfo = folder.Copy("vlm_nogetplugininfo", "r_noinfo.spi");
    std::string faulting;
    // This copy raises a fault while it is read, so it joins in only where faults reach their
    // handlers. Elsewhere the path stays empty and two refusals are expected instead of three.
    if (FaultsCanReachTheirHandlers()) faulting = folder.Copy("vlm_faultinfo", "r_fault.spi");
    std::map<std::string, std::string> refused;
    TSPIs spis;
    spis.SetOnRefuse([&](TSPIs&, const std::string& file, const std::string& reason) { refused[file] = reason; });
    spis.Search(folder.Path() + "\\r_*.spi");
    EXPECT_EQ(Names(spis), std::vector<std::string>{"r_good.spi"});
    // Counted before the lookups with [], which would add an empty entry for a path that is
    // missing.
    EXPECT_EQ(refused.size(), faulting.empty() ? 2u : 3u);
    // The loader's message and the system's reason, in parentheses.
    EXPECT_EQ(refused[notLibrary].rfind(Format(kSPIFOpenErrorFormat, {notLibrary}) + " (", 0), 0u) << refused[notLibrary];
    // The 3 stands for the space and the two parentheses, so more than that means that the
    // system's reason is not empty.
    EXPECT_GT(refused[notLibrary].size(), Format(kSPIFOpenErrorFormat, {notLibrary}).size() + 3);
    // This library could be loaded, so its refusal carries the text for an invalid plug-in and no
    // reason of the system.
    EXPECT_EQ(refused[noInfo], Format(kSPIInvalidSPIFormat, {noInfo}));
    if (!faulting.empty()) {
        EXPECT_NE(refused[faulting].find(":GetPluginInfo failed inside the Susie plug-in"), std::string::npos)
            << refused[faulting];
    }
    // Asked with count, since [] would itself create the entry whose absence is checked.
    EXPECT_EQ(refused.count(good), 0u);
}

// Plug-ins named "vlm_where_*.spi" in each of the six folders: copies made for the test and
// removed afterwards.
class SPIsSearchFolders {
public:
    // Members are built in the order of their declaration: the tag first, because each file name
    // contains it, then the registry and the folders, then the copies. A copy into the system or
    // Windows folder may fail without rights, which shows in Ok() and does not throw.
    SPIsSearchFolders()
        : FTag(UniqueName("vlm_where")),
          FApp("vlm_basic", TestBinaryFolder() + '\\' + FTag + "_app.spi"),
          FAppPlugin("vlm_basic", AppPluginFolder() + '\\' + FTag + "_appplugin.spi"),
          FSystem("vlm_basic", SystemFolder() + '\\' + FTag + "_sys.spi"),
          FWindows("vlm_basic", WindowsFolder() + '\\' + FTag + "_win.spi") {
        FSusie.Copy("vlm_basic", FTag + "_susie.spi");
        // The registry is already redirected here, so the setting lands in the scratch key and the
        // user's own stays as it was.
        FRegistry.SetPluginPath(FSusie.Path());
        FCurrent.Copy("vlm_basic", FTag + "_cur.spi");
        FCurrentDirectory.emplace(FCurrent.Path());
    }

    bool CanWriteSystemFolders() const { return FSystem.Ok() && FWindows.Ok(); }
    // Gives the file name for a place: with the tag vlm_where_32_a2b3c4d5_7, app becomes
    // vlm_where_32_a2b3c4d5_7_app.spi.
    std::string Name(const char* place) const { return FTag + "_" + place + ".spi"; }
    // The names of this setup among those the collection holds, in collection order.
    std::vector<std::string> Found(const TSPIs& spis) const {
        // The folders are shared with other programs and runs, and the mask used in the test also
        // fits copies with another tag. Filtering by this object's tag keeps those out and leaves
        // the order as it is.
        std::vector<std::string> found;
        for (const std::string& name : Names(spis))
            if (name.rfind(FTag + "_", 0) == 0) found.push_back(name);
        return found;
    }

private:
    // Declared first because the initialisers of the four file members read it.
    std::string FTag;
    TScratchRegistry FRegistry;
    TScratchFolder FSusie;
    TScratchFolder FCurrent;
    TScratchFile FApp;
    TScratchFile FAppPlugin;
    TScratchFile FSystem;
    TScratchFile FWindows;
    std::optional<TCurrentDirectory> FCurrentDirectory;  // after FCurrent: left before it goes
};

// The places are the suffixes that SPIsSearchFolders::Name turns into file names, listed in the
// order in which the folders must be visited.
struct OrderCase {
    const char* why;
    TSPISearchOptions options;
    std::vector<const char*> places;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.why; }

class SPIsSearchOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(SPIsSearchOrder, VisitsTheFoldersOfTheOptionsInTheFixedOrder) {
    const OrderCase& c = GetParam();
    SPIsSearchFolders folders;
    // The setup makes all six copies for every case, so without rights to the system folders each
    // case is skipped, also those that would not visit them.
    if (!folders.CanWriteSystemFolders()) GTEST_SKIP() << "the system folders are not writable here";
    TSPIs spis;
    spis.SetSearchOptions(c.options);
    // The mask has no folder part, so the search options decide where to look.
    spis.Search("vlm_where_*.spi");
    std::vector<std::string> expected;
    for (const char* place : c.places) expected.push_back(folders.Name(place));
    // Compares order as well as content, since the collection keeps its wrappers in the order in
    // which they were found.
    EXPECT_EQ(folders.Found(spis), expected) << c.why;
}

// By bits the program's plug-in folder comes last, as bit 5, yet it is visited second, right after
// the Susie folder. The last case lists the program's folder first among its options and still
// gets the plug-in folder first.
INSTANTIATE_TEST_SUITE_P(
    Table, SPIsSearchOrder,
    testing::Values(
        OrderCase{"Susie folder from the registry", {spsSusieDir}, {"susie"}},
        OrderCase{"the program's plug-in folder", {spsAppPluginDir}, {"appplugin"}},
        OrderCase{"the program's folder", {spsAppDir}, {"app"}},
        OrderCase{"the current directory", {spsCurrentDir}, {"cur"}},
        OrderCase{"the system folder", {spsSystemDir}, {"sys"}},
        OrderCase{"the Windows folder", {spsWindowsDir}, {"win"}},
        OrderCase{"no option: no folder", {}, {}},
        OrderCase{"all six, in the fixed order and not that of the bits",
                  TSPISearchOptions::FromBits(0x3F),
                  {"susie", "appplugin", "app", "cur", "sys", "win"}},
        OrderCase{"the program's two folders", {spsAppDir, spsAppPluginDir}, {"appplugin", "app"}}));

// What counts as the same plug-in is the whole path and not the file name, so two copies in two
// folders give two wrappers, the Susie folder's before the current directory's.
TEST(SPIsSearch, TheSameFileInTwoFoldersIsLoadedTwice) {
    const std::string name = UniqueName("vlm_twice") + ".spi";
    TScratchRegistry registry;
    TScratchFolder susie, current;
    susie.Copy("vlm_basic", name);
    current.Copy("vlm_basic", name);
    registry.SetPluginPath(susie.Path());
    TCurrentDirectory cd(current.Path());
    TSPIs spis;
    spis.SetSearchOptions({spsSusieDir, spsCurrentDir});
    spis.Search(name);
    ASSERT_EQ(spis.Count(), 2);
    EXPECT_EQ(spis.GetPlugins(0).FileName(), susie.File(name));
    EXPECT_EQ(spis.GetPlugins(1).FileName(), current.File(name));
#if !defined(_WIN64)
    // Equal base names must not make the second load return the module of the first.
    EXPECT_NE(spis.GetPlugins(0).Handle(), spis.GetPlugins(1).Handle());
#else
    // Both run in the 64-bit helper, each loaded there from its own folder.
    EXPECT_EQ(spis.GetPlugins(0).HelperBits(), 64);
    EXPECT_EQ(spis.GetPlugins(1).HelperBits(), 64);
#endif
}

// The reverse of the test above: two options that lead to one folder give the same path twice, and
// the second is dropped. It is tried with the program's folder and with a registry folder, each
// being also the current directory.
TEST(SPIsSearch, OneFolderReachedThroughTwoOptionsIsLoadedOnce) {
    {
        const std::string name = UniqueName("vlm_app") + ".spi";
        TScratchFile app("vlm_basic", TestBinaryFolder() + '\\' + name);
        TCurrentDirectory cd(TestBinaryFolder());
        TSPIs spis;
        spis.SetSearchOptions({spsAppDir, spsCurrentDir});
        spis.Search(name);
        EXPECT_EQ(Names(spis), std::vector<std::string>{name}) << "program folder = current";
    }
    {
        const std::string name = UniqueName("vlm_once") + ".spi";
        TScratchRegistry registry;
        TScratchFolder folder;
        folder.Copy("vlm_basic", name);
        // The stored path ends in a backslash. Adding another would give a path that differs from
        // the one built for the current directory, and as names compare exactly, the file would be
        // loaded twice.
        registry.SetPluginPath(folder.Path() + '\\');
        TCurrentDirectory cd(folder.Path());
        TSPIs spis;
        spis.SetSearchOptions({spsSusieDir, spsCurrentDir});
        spis.Search(name);
        EXPECT_EQ(Names(spis), std::vector<std::string>{name}) << "registry folder with a final backslash = current";
    }
}

// write puts the viewer's setting into the scratch registry in one particular form, and found
// tells whether a search must then reach the folder.
struct RegistryCase {
    const char* why;
    std::function<void(TScratchRegistry&, const std::string& folder)> write;
    bool found;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.why; }

class SPIsRegistryPath : public testing::TestWithParam<RegistryCase> {};

// Each case searches the Susie folder alone, so a plug-in can be found only if the stored value
// was accepted as a path.
TEST_P(SPIsRegistryPath, TheSusieFolderComesFromAStringValueOnly) {
    const RegistryCase& c = GetParam();
    const std::string name = UniqueName("vlm_reg") + ".spi";
    TScratchRegistry registry;
    TScratchFolder folder;
    folder.Copy("vlm_basic", name);
    c.write(registry, folder.Path());
    TSPIs spis;
    spis.SetSearchOptions({spsSusieDir});
    // A value of the wrong kind must not raise an error either; it just leaves nothing to search.
    ASSERT_NO_THROW(spis.Search(name)) << c.why;
    if (!c.found) {
        EXPECT_EQ(spis.Count(), 0) << c.why;
        return;
    }
    ASSERT_EQ(spis.Count(), 1) << c.why;
    EXPECT_EQ(spis.GetPlugins(0).FileName(), folder.File(name)) << c.why;
    // The second search builds the path anew and compares it with the name the wrapper holds. If
    // the two differed, say by a doubled backslash, the count would go to 2.
    spis.Search(name);
    EXPECT_EQ(spis.Count(), 1) << c.why << ": the path built for the check is the library's own";
}

// Strings of both types are accepted, with or without a final backslash or NUL. Other types, an
// empty string, a missing value and a missing key lead to no folder and no error.
INSTANTIATE_TEST_SUITE_P(
    Table, SPIsRegistryPath,
    testing::Values(
        RegistryCase{"a string without a final backslash",
                     [](TScratchRegistry& r, const std::string& f) { r.SetPluginPath(f); }, true},
        RegistryCase{"a string with a final backslash gets no second one",
                     [](TScratchRegistry& r, const std::string& f) { r.SetPluginPath(f + '\\'); }, true},
        RegistryCase{"an expandable string is taken as stored",
                     [](TScratchRegistry& r, const std::string& f) { r.SetPluginPath(f, REG_EXPAND_SZ); }, true},
        RegistryCase{"a string stored without its NUL",
                     [](TScratchRegistry& r, const std::string& f) {
                         // Stores the characters without the terminator: a path of 10 characters
                         // takes 20 bytes and not 22. Whoever reads it must go by the stored size
                         // and not look for a NUL.
                         const std::wstring w = WideFromUtf8(f);
                         r.SetPluginPathValue(REG_SZ, w.data(), static_cast<DWORD>(w.size() * sizeof(wchar_t)));
                     },
                     true},
        RegistryCase{"a number is skipped silently",
                     [](TScratchRegistry& r, const std::string&) {
                         const DWORD value = 1;
                         r.SetPluginPathValue(REG_DWORD, &value, sizeof value);
                     },
                     false},
        RegistryCase{"binary data holding the path is skipped silently",
                     [](TScratchRegistry& r, const std::string& f) {
                         // The bytes are the same as those of a valid string with its NUL, so it
                         // is the type alone that keeps the value from being used.
                         const std::wstring w = WideFromUtf8(f);
                         r.SetPluginPathValue(REG_BINARY, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
                     },
                     false},
        RegistryCase{"an empty string", [](TScratchRegistry& r, const std::string&) { r.SetPluginPath(""); }, false},
        RegistryCase{"the key without the value", [](TScratchRegistry& r, const std::string&) { r.CreatePluginKey(); },
                     false},
        RegistryCase{"no key at all", [](TScratchRegistry&, const std::string&) {}, false}));

// Changes the folder from within the first OnSearch call, to show that the search works from a
// list of names made beforehand.
TEST(SPIsSearch, AllNamesAreGatheredBeforeAnyLibraryIsLoaded) {
    TScratchFolder folder;
    const std::string a = folder.Copy("vlm_basic", "g_a.spi");
    const std::string b = folder.Copy("vlm_basic", "g_b.spi");
    TSPIs spis;
    int calls = 0;
    std::string first;
    spis.SetOnSearch([&](TSPIs&, TSPI& spi, bool&) {
        // Only the first call may change the folder, and calls still counts any later ones for the
        // check below.
        if (calls++ > 0) return;
        // While the first is being added: the other gathered file goes, and a new one comes.
        first = spi.FileName();
        // Either file may be listed first, so the one that is not being added right now is
        // deleted. Its name is already gathered, but there is no file left to load.
        DeleteFileW(WideFromUtf8(first == a ? b : a).c_str());
        folder.Copy("vlm_basic", "g_c.spi");
    });
    spis.Search(folder.Path() + "\\g_*.spi");
    EXPECT_EQ(calls, 1) << "the removed file wraps to nothing; the new one was not gathered";
    ASSERT_EQ(spis.Count(), 1);
    EXPECT_EQ(spis.GetPlugins(0).FileName(), first);
    // A fresh search gathers anew: the plug-in already held is passed over, the deleted file is no
    // longer there, and g_c.spi is added behind the first.
    spis.Search(folder.Path() + "\\g_*.spi");
    EXPECT_EQ(Names(spis), (std::vector<std::string>{BaseName(first), "g_c.spi"}));
}

// OnSearch is asked once the library is loaded and wrapped, but before the wrapper enters the
// collection. A refusal therefore has to destroy the wrapper, which the last check sees by the
// library being gone.
TEST(SPIsSearch, OnSearchRefusingLeavesTheCollectionAndReleasesTheLibrary) {
    TScratchFolder folder;
    const std::string refused = folder.Copy("vlm_basic", "r_refused.spi");
    folder.Copy("vlm_am", "r_kept.spi");
    TSPIs spis;
    std::vector<bool> acceptOnEntry;
    spis.SetOnSearch([&](TSPIs& sender, TSPI& spi, bool& accept) {
        EXPECT_EQ(&sender, &spis);
        EXPECT_EQ(sender.IndexOf(&spi), -1) << "not yet in the collection";
        acceptOnEntry.push_back(accept);
        if (spi.FileName() == refused) accept = false;
    });
    spis.Search(folder.Path() + "\\r_*.spi");
    // Both calls start with true, so the refusal of one plug-in does not carry over to the next,
    // whichever comes first.
    EXPECT_EQ(acceptOnEntry, (std::vector<bool>{true, true}));
    EXPECT_EQ(Names(spis), std::vector<std::string>{"r_kept.spi"});
    EXPECT_FALSE(IsLoaded(refused));
}

// arm prepares the failure for the file at the path failing, by setting a handler on the
// collection or by replacing the file itself.
struct SearchErrorCase {
    const char* why;
    std::function<void(TSPIs&, const std::string& failing)> arm;
    bool faults = false;  // the plug-in faults: needs working exception dispatch
};

void PrintTo(const SearchErrorCase& c, std::ostream* os) { *os << c.why; }

class SPIsSearchErrors : public testing::TestWithParam<SearchErrorCase> {};

TEST_P(SPIsSearchErrors, AnErrorDropsThatPluginOnlyAndTheSearchGoesOn) {
    const SearchErrorCase& c = GetParam();
    if (c.faults) {
        VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    }
    // A default class is in force, so that the formats are offered for registration and those
    // registered before the error have a class.
    TDefaultGraphicScope graphic(kTest);
    TScratchFolder folder;
    // vlm_multi has several formats, which the case that fails at the second one needs.
    const std::string failing = folder.Copy("vlm_multi", "e_failing.spi");
    folder.Copy("vlm_basic", "e_good.spi");
    TSPIs spis;
    c.arm(spis, failing);
    ASSERT_NO_THROW(spis.Search(folder.Path() + "\\e_*.spi")) << c.why;
    // The good plug-in must be there whether it was listed before or after the failing one.
    EXPECT_EQ(Names(spis), std::vector<std::string>{"e_good.spi"}) << c.why;
    // The wrapper must be destroyed too, also where it had already entered the collection when the
    // error came.
    EXPECT_FALSE(IsLoaded(failing)) << c.why;
}

// The errors come at three stages: while the library is read, in OnSearch before the wrapper is
// added, and during registration after it was added.
INSTANTIATE_TEST_SUITE_P(
    Table, SPIsSearchErrors,
    testing::Values(
        SearchErrorCase{"OnSearch raises",
                        [](TSPIs& s, const std::string& failing) {
                            // The path is captured by value, because the handler stays in the
                            // collection after this function has returned.
                            s.SetOnSearch([failing](TSPIs&, TSPI& spi, bool&) {
                                if (spi.FileName() == failing) throw EConvertError(std::string("no"));
                            });
                        }},
        SearchErrorCase{"OnPictureRegister raises at the second format, after the wrapper was added",
                        [](TSPIs& s, const std::string& failing) {
                            s.SetOnPictureRegister([failing](TSPIs&, TInSPI& spi, const std::string& extension,
                                                             const std::string&, TGraphicClass&) {
                                // At vm3 the wrapper is in the collection and vm1 has been
                                // offered, so the search must take the wrapper out again. The
                                // exception is a plain standard one, which a handler for the
                                // library's own exception class alone would let through.
                                if (spi.FileName() == failing && extension == "vm3")
                                    throw std::runtime_error("not an Exception at all");
                            });
                        }},
        SearchErrorCase{"the plug-in faults while it is read", [](TSPIs&, const std::string& failing) {
                            // Overwrites the copy under the same name with a plug-in that faults,
                            // so the rest of the test can keep using the path.
                            CopyFileW(WideFromUtf8(PluginPath("vlm_faultinfo")).c_str(),
                                      WideFromUtf8(failing).c_str(), FALSE);
                        },
                        true}));

TEST(SPIsLoaded, SearchesForPluginsOnlyWithAutoSearch) {
    {
        TSPIs spis;
        spis.SetSearchOptions({spsAppPluginDir});
        spis.SetAutoSearch(false);
        spis.Loaded();
        EXPECT_EQ(spis.Count(), 0);
    }
    const std::string name = UniqueName("vlm_appplugin") + ".spi";
    // Declared before the collection, so the wrapper is destroyed first and the file can then be
    // deleted. The comparison at the end is with the whole collection, so the folder must hold no
    // other plug-in at that time.
    TScratchFile plugin("vlm_basic", AppPluginFolder() + '\\' + name);
    TSPIs spis;
    spis.SetSearchOptions({spsAppPluginDir});
    spis.Loaded();
    EXPECT_EQ(Names(spis), std::vector<std::string>{name});
}

// Puts one file of each extension into the program's plug-in folder and lets Loaded choose its own
// masks, since no mask is passed in.
TEST(SPIsLoaded, The64BitProgramAlsoTakesTheUsualNameOf64BitPlugins) {
    const std::string spi = UniqueName("vlm_appplugin") + ".spi";
    const std::string sph = UniqueName("vlm_appplugin") + ".sph";
    TScratchFile first("vlm_basic", AppPluginFolder() + '\\' + spi);
    TScratchFile second("vlm_multi", AppPluginFolder() + '\\' + sph);
    TSPIs spis;
    spis.SetSearchOptions({spsAppPluginDir});
    spis.Loaded();
    std::vector<std::string> names = Names(spis);
    std::sort(names.begin(), names.end());
    // The size of a pointer tells the 64-bit build from the 32-bit one without the preprocessor,
    // so both expectations are compiled in each build.
    if (sizeof(void*) == 8)
        EXPECT_EQ(names, (std::vector<std::string>{spi, sph}));
    else
        EXPECT_EQ(names, std::vector<std::string>{spi}) << "the 32-bit program looks for *.spi only";
}

// Masks are separated by semicolons, and the folder given with the first one applies to the second
// too. Case does not matter, so s_two.SPH fits s_*.sph.
TEST(SPIsSearch, SeveralMasksTakeEveryFileThatMatchesOneOfThem) {
    TScratchFolder folder;
    folder.Copy("vlm_basic", "s_one.spi");
    folder.Copy("vlm_multi", "s_two.SPH");
    // Windows itself can report such a file for a mask with a three-letter extension, because its
    // short name ends in .SPH. The search must compare the long name to keep it out.
    folder.Copy("vlm_basic", "s_three.sphx");
    folder.Copy("vlm_basic", "s_four.sp");
    // The extension fits but the start of the name does not, so the whole mask has to match.
    folder.Copy("vlm_basic", "t_five.spi");
    TSPIs spis;
    spis.Search(folder.Path() + "\\s_*.spi;s_*.sph");
    std::vector<std::string> names = Names(spis);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s_one.spi", "s_two.SPH"}));
}

// Only the 64-bit program reads a library's machine before loading it; the 32-bit one leaves that
// to the system's loader.
#if defined(_WIN64)
// A copy of the test plug-in vlm_basic whose PE header names another machine, or whose header
// offset points past the file's end.
std::string CopyWithMachine(const TScratchFolder& folder, const std::string& name, std::optional<uint16_t> machine) {
    // Works on a copy in the scratch folder, so the test plug-in itself is not altered.
    const std::string path = folder.Copy("vlm_basic", name);
    std::fstream file(std::filesystem::path(WideFromUtf8(path)), std::ios::in | std::ios::out | std::ios::binary);
    uint32_t peOffset = 0;
    // This field of the file holds the offset of the PE header, which differs from file to file
    // and so has to be read before the machine can be found.
    file.seekg(kPeOffsetField);
    file.read(reinterpret_cast<char*>(&peOffset), sizeof peOffset);
    if (machine) {
        // The 16-bit machine number comes directly after the signature. The seek is also needed
        // because a file stream must be repositioned between reading and writing.
        file.seekp(peOffset + kPeSignatureBytes);
        file.write(reinterpret_cast<const char*>(&*machine), sizeof *machine);
    } else {
        // Far larger than the file, so whoever follows the offset finds no header there and has to
        // treat the file as no library.
        const uint32_t pastTheEnd = 0x7FFFFFF0;
        file.seekp(kPeOffsetField);
        file.write(reinterpret_cast<const char*>(&pastTheEnd), sizeof pastTheEnd);
    }
    // A failed open, read or write leaves the stream in a failed state, so this one check at the
    // end covers all the steps.
    EXPECT_TRUE(file.good()) << path;
    return path;
}

// Five files take different ways: a 64-bit plug-in and a 32-bit one are loaded, each in the helper
// of its own width, and three with altered headers are refused. None of the refused ones may be
// loaded into this process.
TEST(SPIsSearch, The64BitProgramLoadsEachMachineWhereItRunsAndRefusesOthersBeforeLoadingThem) {
    TScratchFolder folder;
    const std::string good = folder.Copy("vlm_basic", "p_good.sph");
    const std::string old = folder.File("p_old.spi");
    // A true 32-bit plug-in, unlike the altered copies below, so the 32-bit helper can load it.
    ASSERT_TRUE(CopyFileW(WideFromUtf8(Plugin32Path("vlm_basic")).c_str(), WideFromUtf8(old).c_str(), FALSE));
    // A 64-bit library that says it is for i386: it goes to the helper, whose system refuses it.
    const std::string i386 = CopyWithMachine(folder, "p_i386.spi", kMachineI386);
    const std::string arm64 = CopyWithMachine(folder, "p_arm64.sph", kMachineArm64);
    const std::string noHeader = CopyWithMachine(folder, "p_noheader.spi", std::nullopt);
    std::map<std::string, std::string> refused;
    TSPIs spis;
    spis.SetOnRefuse([&](TSPIs&, const std::string& file, const std::string& reason) { refused[file] = reason; });
    spis.Search(folder.Path() + "\\p_*.spi;p_*.sph");

    std::vector<std::string> names = Names(spis);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p_good.sph", "p_old.spi"}));
    // The width is that of the helper in which the wrapper's library runs: 32 for p_old.spi and 64
    // for p_good.sph.
    for (int i = 0; i < spis.Count(); ++i)
        EXPECT_EQ(spis.GetPlugins(i).HelperBits(), spis.GetPlugins(i).FileName() == old ? 32 : 64)
            << spis.GetPlugins(i).FileName();
    // For these two the header alone decides, so the reason is the program's own fixed text and
    // can be compared in full.
    const struct {
        const std::string& path;
        const char* reason;
    } expected[] = {
        {arm64, "(a library for ARM64, not for x86-64)"},
        {noHeader, "(not a Windows library)"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(refused[e.path], Format(kSPIFOpenErrorFormat, {e.path}) + " " + e.reason);
        EXPECT_FALSE(IsLoaded(e.path)) << e.path << " was loaded";
    }
    // Here the refusal comes from the helper's system and its wording is not fixed, so the test
    // compares the beginning of the message only.
    EXPECT_EQ(refused[i386].rfind(Format(kSPIFOpenErrorFormat, {i386}) + " (", 0), 0u) << refused[i386];
    EXPECT_FALSE(IsLoaded(i386)) << "loaded in this process";
    // The three altered files account for all the entries, so neither of the loaded plug-ins was
    // reported as refused.
    EXPECT_EQ(refused.size(), 3u);
}

// The import filter the program brings, beside it in its plug-in folder, is part of the program and
// loads in its process; any other 64-bit plug-in, in that folder too, runs in the 64-bit helper.
TEST(SPIsSearch, The64BitProgramRunsOnlyItsOwnFilterInItsProcess) {
    const std::string other = UniqueName("vlm_other") + ".sph";
    // The name is fixed and not unique because the program knows its own filter by it. The copy
    // does not overwrite, so the check below stops the test if a file of that name is already
    // there.
    TScratchFile bundled("vlm_basic", AppPluginFolder() + "\\vlmwic.sph");
    TScratchFile third("vlm_basic", AppPluginFolder() + '\\' + other);
    ASSERT_TRUE(bundled.Ok() && third.Ok());
    TSPIs spis;
    // Both copies lie in the same folder and come through the same search, so it is the name alone
    // that separates them.
    spis.SetSearchOptions({spsAppPluginDir});
    spis.Loaded();
    ASSERT_EQ(spis.Count(), 2);
    for (int i = 0; i < spis.Count(); ++i) {
        const TSPI& spi = spis.GetPlugins(i);
        const bool isBundled = spi.FileName() == bundled.Path();
        // 0 means that no helper is used and the library runs in this process, which the next
        // check confirms by asking for the module itself.
        EXPECT_EQ(spi.HelperBits(), isBundled ? 0 : 64) << spi.FileName();
        EXPECT_EQ(IsLoaded(spi.FileName()), isBundled) << spi.FileName();
    }
}
#endif

// ---- FindPluginList ----

constexpr int kPrefilled = -1;  // stands for an entry the list held before the call

// expected holds indexes into the collection that the test builds, in the order in which the list
// must hold them, with kPrefilled for the entry that was there before.
struct FindCase {
    const char* why;
    const char* fileName;
    std::vector<TSPIClass> classes;
    bool prefilled;
    std::vector<int> expected;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.why; }

class SPIsFindPluginList : public testing::TestWithParam<FindCase> {};

TEST_P(SPIsFindPluginList, PutsTheMatchesFirstInReverseOrderAndTheOthersAfter) {
    const FindCase& c = GetParam();
    // With no default class the import filters added below register no formats, so this test
    // leaves the process-wide registry as it was.
    TDefaultGraphicScope graphic{TGraphicClass()};
    TSPIs spis;
    // The cases refer to these positions: 0 and 3 are two wrappers of one file, 2 is the other
    // import filter, 1 and 4 are the other kinds, and 5 is a plain TSPI.
    spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_basic")));
    spis.Add(std::make_unique<TAmSPI>(PluginPath("vlm_am")));
    spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_multi")));
    // Adding the same file directly is allowed; it is the search that passes over paths already
    // held.
    spis.Add(std::make_unique<TInSPI>(PluginPath("vlm_basic")));
    spis.Add(std::make_unique<TXnSPI>(PluginPath("vlm_xn")));
    spis.Add(std::make_unique<TSPI>(PluginPath("vlm_lowerkind")));
    int sentinel = 0;
    // Only an address to recognise in the list again. It points to no wrapper, so neither the test
    // nor FindPluginList may look behind it.
    TSPI* const before = reinterpret_cast<TSPI*>(&sentinel);

    TList<TSPI*> list;
    if (c.prefilled) list.Add(before);
    // A wrapper that matches goes to the front of the list and another of a wanted class goes to
    // the end. For photo.VTP with import filters: 0 gives {0}, 2 does not match and gives {0, 2},
    // 3 matches and gives {3, 0, 2}.
    spis.FindPluginList(c.classes, c.fileName, list);

    std::vector<int> got;
    // Turns the pointers into positions, which can be compared with the table and read in a
    // failure message.
    for (TSPI* spi : list) got.push_back(spi == before ? kPrefilled : spis.IndexOf(spi));
    EXPECT_EQ(got, c.expected) << c.why;
}

const TSPIClass kIn = TSPIClass::Of<TInSPI>();

// For import filters the extension decides, compared without regard to case and with the last
// pattern of an entry. Wrappers of the other kinds count as matches for any extension, so TSPI
// with photo.vtp gives {5, 4, 3, 1, 0, 2}, where just the filter at 2 fails. Without an extension
// nothing goes to the front, and collection order remains. The entry of the prefilled case ends up
// between the two groups.
INSTANTIATE_TEST_SUITE_P(
    Table, SPIsFindPluginList,
    testing::Values(
        FindCase{"an extension in capitals matches a pattern in small letters; two matches in reverse order",
                 "C:\\pictures\\photo.VTP", {kIn}, false, {3, 0, 2}},
        FindCase{"the second pattern of a two-pattern entry matches", "photo.vm3", {kIn}, false, {2, 0, 3}},
        FindCase{"the first pattern of a two-pattern entry does not", "photo.vm2", {kIn}, false, {0, 2, 3}},
        FindCase{"a pattern in capitals matches a name in small letters", "photo.vm4", {kIn}, false, {2, 0, 3}},
        FindCase{"an extension passed alone is its own extension", ".vtp", {kIn}, false, {3, 0, 2}},
        FindCase{"no extension: every import filter in collection order", "photo", {kIn}, false, {0, 2, 3}},
        FindCase{"a dot in a folder part is no extension", "C:\\my.vtp\\photo", {kIn}, false, {0, 2, 3}},
        FindCase{"an unknown extension matches nothing", "photo.gif", {kIn}, false, {0, 2, 3}},
        FindCase{"the base class takes every kind", "photo.vtp", {TSPIClass::Of<TSPI>()}, false,
                 {5, 4, 3, 1, 0, 2}},
        FindCase{"two classes", "photo.vtp", {TSPIClass::Of<TAmSPI>(), TSPIClass::Of<TXnSPI>()}, false, {4, 1}},
        FindCase{"two classes, no extension", "photo", {TSPIClass::Of<TAmSPI>(), TSPIClass::Of<TXnSPI>()}, false,
                 {1, 4}},
        FindCase{"no class: nothing", "photo.vtp", {}, false, {}},
        FindCase{"an empty class reference takes nothing", "photo.vtp", {TSPIClass()}, false, {}},
        FindCase{"the list is not emptied: matches go before its entry, the others after", "photo.vtp", {kIn}, true,
                 {3, 0, kPrefilled, 2}}));

}  // namespace
}  // namespace velmira
