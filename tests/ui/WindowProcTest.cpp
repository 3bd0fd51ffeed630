// The barrier in the window procedure and the start-up handler: every exception reaches the
// exception display instead of ending the program.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "ui/Controls.h"

namespace velmira {
namespace {

// A bare window whose procedure runs Throw for WM_APP and for WM_PAINT.
class TThrowingWindow : public TWinControl {
public:
    // May be empty; then both messages go straight on to DefaultProc.
    std::function<void()> Throw;
    int Paints = 0;
    // With the default of 0 the window stays hidden and gets no WM_PAINT from the system, so only
    // a sent WM_APP sets off Throw.
    void Create(DWORD visible = 0) {
        RegisterClassOnce(L"VelmiraTestThrowing", nullptr);
        CreateHandle(L"VelmiraTestThrowing", L"", WS_POPUP | visible, 0, nullptr, 0, 0, 40, 40);
    }

protected:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Counted before Throw runs, so a paint that fails is counted too.
        if (message == WM_PAINT) ++Paints;
        // An exception leaves here before DefaultProc is reached, so for WM_PAINT the default
        // handling that would validate the window does not run.
        if ((message == WM_APP || message == WM_PAINT) && Throw) Throw();
        return DefaultProc(message, wParam, lParam);
    }
};

struct TThrowCase {
    const char* what;
    std::function<void()> raise;
    const char* shown;
    bool startUpShows;  // the start-up handler takes it; others pass on from there
};

const TThrowCase kThrowCases[] = {
    {"the Exception family", [] { throw EInvalidGraphicOperation("Cannot draw"); }, "Cannot draw.", true},
    {"std::bad_alloc, shown as the out-of-memory exception", [] { throw std::bad_alloc(); }, "Out of memory.", true},
    {"another std::exception", [] { throw std::runtime_error("broken"); }, "broken.", false},
    {"something that is no exception class", [] { throw 7; }, "Unknown error.", false},
};

class WindowProcBarrier : public ::testing::Test {
protected:
    void SetUp() override {
        // The seam collects the texts in this fixture, so a test can count and compare them. It
        // holds a pointer to the fixture, which is why TearDown has to clear it before the object
        // goes.
        Application.SetExceptionSeam([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override { Application.SetExceptionSeam(nullptr); }
    std::vector<std::string> messages;
};

TEST_F(WindowProcBarrier, AnExceptionInAMessageGoesToTheExceptionDisplay) {
    for (const TThrowCase& c : kThrowCases) {
        messages.clear();
        TThrowingWindow window;
        window.Create();
        window.Throw = c.raise;
        EXPECT_EQ(SendMessageW(window.Handle(), WM_APP, 0, 0), 0) << c.what;
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], c.shown) << c.what;
        // With nothing left to throw, a second WM_APP has to pass quietly, leaving the count at 1.
        window.Throw = nullptr;
        SendMessageW(window.Handle(), WM_APP, 0, 0);
        EXPECT_EQ(messages.size(), 1u) << c.what << ": the window goes on working";
    }
}

TEST_F(WindowProcBarrier, AFailedPaintIsShownOnceAndNotRepeated) {
    TThrowingWindow window;
    // UpdateWindow sends WM_PAINT only to a visible window with an invalid region, hence
    // WS_VISIBLE here and InvalidateRect below.
    window.Create(WS_VISIBLE);
    window.Throw = [] { throw std::bad_alloc(); };
    InvalidateRect(window.Handle(), nullptr, TRUE);
    UpdateWindow(window.Handle());
    // The number of paints so far may be above one, so later checks compare with this value:
    // neither a direct update nor the message queue may bring another paint, and each paint shows
    // one message.
    const int paints = window.Paints;
    ASSERT_GE(paints, 1);
    UpdateWindow(window.Handle());
    Application.ProcessMessages();
    EXPECT_EQ(window.Paints, paints) << "the window is not left waiting for a paint";
    EXPECT_EQ(messages.size(), static_cast<size_t>(paints));
    EXPECT_EQ(messages.back(), "Out of memory.");
}

TEST_F(WindowProcBarrier, StartUpShowsTheExceptionFamilyAndOutOfMemoryAndEndsWithZero) {
    for (const TThrowCase& c : kThrowCases) {
        messages.clear();
        if (!c.startUpShows) {
            // Any type is accepted because one of these cases throws an int, which is no
            // std::exception.
            EXPECT_ANY_THROW(Application.RunProgram(c.raise)) << c.what;
            EXPECT_TRUE(messages.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(Application.RunProgram(c.raise), 0) << c.what;
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], c.shown) << c.what;
    }
    messages.clear();
    // A program that throws nothing also ends with 0, so only the empty message list tells it from
    // one whose exception was shown.
    EXPECT_EQ(Application.RunProgram([] {}), 0);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace velmira
