// The main window's commands, driven in-process: the dialogs answer through a test seam and the
// exception display records its texts instead of showing a message box.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <sstream>

#include "HeapCount.h"
#include "TestFiles.h"
#include "TestPictures.h"
#include "TestPng.h"
#include "app/MainForm.h"
#include "base/WinText.h"
#include "app/Settings.h"
#include "app/WindowChoices.h"
#include "cli/Cli.h"
#include "imagefile/ImageWriter.h"
#include "mosaic/Mosaic.h"
#include "spi/SpiTestSupport.h"

namespace velmira {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::FileImage;
using test::RandomPicture;
using test::WriteAll;

constexpr const wchar_t* kTestSettingsKey = L"Software\\velmira-tests";

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        TCommonFileDialog::SetTestSeam([this](const TCommonFileDialog& dialog) -> std::optional<std::string> {
            shownDialogs.push_back(&dialog);
            offeredNames.push_back(dialog.FileName);
            if (answers.empty()) return std::nullopt;
            std::optional<std::string> answer = answers.front();
            answers.pop_front();
            return answer;
        });
        Application.SetExceptionSeam([this](const std::string& text) { messages.push_back(text); });
        // A question no test expects would wait for a user: it fails the test and answers No.
        SetConfirmReplaceSeam([](const std::string& fileName) {
            ADD_FAILURE() << "asked unexpectedly whether to replace " << fileName;
            return false;
        });
        // The remembered settings of this test process only, starting from none.
        SetSettingsKeyForTests(kTestSettingsKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestSettingsKey);
        form = std::make_unique<TAsciiMainForm>();
    }
    void TearDown() override {
        form.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestSettingsKey);
        SetSettingsKeyForTests(L"");
        SetCustomSizeSeam(nullptr);
        TCommonFileDialog::SetTestSeam(nullptr);
        Application.SetExceptionSeam(nullptr);
        SetConfirmReplaceSeam(nullptr);
    }

    // What the view shows: its bitmap's file image, or nothing.
    std::vector<uint8_t> Shown() const {
        const TBitmap* b = form->Image1.Bitmap();
        return b ? FileImage(*b) : std::vector<uint8_t>{};
    }
    void Open(std::optional<std::string> answer) {
        answers.push_back(std::move(answer));
        form->OpenButton->Click();
    }
    void Make() { form->Image2Ascii->Click(); }
    void Save(std::optional<std::string> answer) {
        answers.push_back(std::move(answer));
        form->Bitmap1->Click();
    }
    bool SaveEnabled() const { return form->SaveButton->Enabled(); }

    ScratchDir dir;
    std::deque<std::optional<std::string>> answers;
    std::vector<const TCommonFileDialog*> shownDialogs;
    std::vector<std::string> offeredNames;  // the name each dialog offered as it was shown
    std::vector<std::string> messages;
    std::unique_ptr<TAsciiMainForm> form;
};

// The texts a user sees and the dialogs depend on, and the window's size.
TEST_F(MainFormTest, TheFormDescription) {
    EXPECT_EQ(form->OpenDialog.Filter, "All(*.*)|*.*|WindowsBitmap (*.bmp)|*.bmp");
    EXPECT_EQ(form->SaveDialog.Filter, "WindowsBitjmap|*.bmp");
    EXPECT_EQ(form->SaveDialog.DefaultExt, "bmp");
    EXPECT_EQ(form->SaveDialog.Title, "SaveBitmap");
    EXPECT_EQ(form->Bitmap1->Caption, "BitmapFile");
    RECT window;
    GetWindowRect(form->Handle(), &window);
    const UINT dpi = form->Dpi();
    EXPECT_EQ(window.right - window.left, ScaleForDpi(450, dpi));
    EXPECT_EQ(window.bottom - window.top, ScaleForDpi(310, dpi));
}

TEST_F(MainFormTest, StartShowsNothingWithSaveDisabled) {
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(SaveEnabled());
    EXPECT_TRUE(form->Image2Ascii->Enabled());
    EXPECT_TRUE(form->SourcePicture->Empty());
}

TEST_F(MainFormTest, OpenShowsACopyOfThePictureAndDisablesSave) {
    TBitmap picture = RandomPicture(40, 30, 1);
    picture.SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    EXPECT_EQ(Shown(), FileImage(picture));
    EXPECT_EQ(form->Image1.Width, 40) << "AutoSize takes the picture's size";
    EXPECT_EQ(form->Image1.Height, 30);
    EXPECT_FALSE(SaveEnabled());
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, CancelledOpenChangesNothing) {
    RandomPicture(40, 30, 1).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    const auto shown = Shown();
    ASSERT_TRUE(SaveEnabled());
    Open(std::nullopt);
    EXPECT_EQ(Shown(), shown);
    EXPECT_TRUE(SaveEnabled()) << "not even SaveFile changes";
}

TEST_F(MainFormTest, FailedOpenShowsNoMessageKeepsTheViewAndDisablesSave) {
    TBitmap picture = RandomPicture(40, 30, 1);
    picture.SaveToFile(dir.File("p.bmp"));
    WriteAll(dir.File("junk.bmp"), {'n', 'o', 'p', 'e'});
    Open(dir.File("p.bmp"));
    Make();
    const auto shown = Shown();
    for (const std::string& name : {dir.File("junk.bmp"), dir.File("missing.bmp")}) {
        Open(name);
        EXPECT_EQ(Shown(), shown) << name;
        EXPECT_FALSE(SaveEnabled()) << name;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, MakeShowsTheMosaicAndEnablesSave) {
    TBitmap picture = RandomPicture(64, 48, 2);
    picture.SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    TBitmap sample, grid, tile, mosaic;
    MakeMosaic(picture, sample, grid, tile, mosaic);
    EXPECT_EQ(Shown(), FileImage(mosaic));
    EXPECT_TRUE(SaveEnabled());
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, FailedMakeShowsTheMessageAndChangesNothingShown) {
    Make();  // before any picture
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "0 による浮動小数点数除算.");
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(SaveEnabled());

    RandomPicture(30, 30, 3).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    const auto shown = Shown();
    ASSERT_TRUE(SaveEnabled());
    TBitmap flat;
    flat.SetSize(10, 10);  // all white: one grey
    form->SourcePicture->Assign(flat);
    Make();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "ゼロによる除算.");
    EXPECT_EQ(Shown(), shown) << "the view keeps the last mosaic";
    EXPECT_TRUE(SaveEnabled()) << "SaveFile keeps its state";
}

TEST_F(MainFormTest, SaveWritesTheMosaicPixelForPixel) {
    TBitmap picture = RandomPicture(50, 70, 4);
    picture.SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    Save(dir.File("out.bmp"));
    EXPECT_TRUE(messages.empty());
    TBitmap saved;
    saved.LoadFromFile(dir.File("out.bmp"));
    EXPECT_EQ(FileImage(saved), FileImage(*form->MosaicBitmap));
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), FileImage(*form->MosaicBitmap));
    EXPECT_TRUE(SaveEnabled());
    ASSERT_FALSE(shownDialogs.empty());
    EXPECT_TRUE(shownDialogs.back()->IsSaveDialog());
}

TEST_F(MainFormTest, SaveOverwritesWithoutAQuestionAndCancelWritesNothing) {
    RandomPicture(30, 30, 5).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    WriteAll(dir.File("out.bmp"), {1, 2, 3});
    Save(std::nullopt);
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), (std::vector<uint8_t>{1, 2, 3}));
    Save(dir.File("out.bmp"));
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), FileImage(*form->MosaicBitmap));
}

TEST_F(MainFormTest, AFailedSaveNamesTheChosenFileWithTheSystemsReasonAndLeavesNoFile) {
    RandomPicture(30, 30, 5).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    Make();
    const std::string chosen = dir.File("no-such-folder\\out.bmp");
    Save(chosen);
    ASSERT_EQ(messages.size(), 1u);
    const std::string named = "Cannot create file \"" + chosen + "\". ";
    EXPECT_EQ(messages[0].rfind(named, 0), 0u) << messages[0];
    EXPECT_GT(messages[0].size(), named.size() + 2) << "the system's reason follows: " << messages[0];
    EXPECT_TRUE(SaveEnabled());
    EXPECT_EQ(dir.Names().size(), 1u) << "nothing but the picture in the folder";
}

// Saving while MosaicBitmap has no pixels writes nothing and says why, without a dialog.
struct TEmptySaveCase {
    const char* what;
    std::vector<std::pair<int, int>> madeFrom;  // pictures opened and made, in turn
    std::string message;
};

TEST_F(MainFormTest, SavingAMosaicWithoutPixelsSaysWhyAndWritesNothing) {
    const std::string noRows =
        "The mosaic has no rows: the picture is too flat (100 × 3); with tiles 24 pixels wide, 48 to a row, it "
        "needs a height of at least 5 pixels.";
    const TEmptySaveCase cases[] = {
        {"before any Make", {}, "There is no mosaic to save yet: make one first."},
        {"after a Make of a picture too flat for one row", {{100, 3}}, noRows},
        {"a mosaic with rows, then one without", {{30, 30}, {100, 3}}, noRows},
    };
    for (const TEmptySaveCase& c : cases) {
        form.reset();
        form = std::make_unique<TAsciiMainForm>();
        ScratchDir folder;
        for (auto [w, h] : c.madeFrom) {
            RandomPicture(w, h, 9).SaveToFile(folder.File("p.bmp"));
            Open(folder.File("p.bmp"));
            Make();
        }
        ASSERT_TRUE(messages.empty()) << c.what;
        shownDialogs.clear();
        Save(folder.File("out.bmp"));
        answers.clear();
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], c.message) << c.what;
        EXPECT_TRUE(shownDialogs.empty()) << c.what << ": no dialog for a save that cannot happen";
        EXPECT_EQ(folder.Names().size(), c.madeFrom.empty() ? 0u : 1u) << c.what << ": nothing written";
        messages.clear();
    }
}

TEST_F(MainFormTest, AfterAnOpenTheMenuStillSavesThePreviousMosaic) {
    RandomPicture(30, 40, 6).SaveToFile(dir.File("a.bmp"));
    RandomPicture(40, 30, 7).SaveToFile(dir.File("b.bmp"));
    Open(dir.File("a.bmp"));
    Make();
    const auto mosaic = FileImage(*form->MosaicBitmap);
    Open(dir.File("b.bmp"));
    EXPECT_FALSE(SaveEnabled());
    Save(dir.File("out.bmp"));  // the dock's menu works while SaveFile is disabled
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), mosaic);
}

TEST_F(MainFormTest, TheMenuItemsWithoutCaptionDoNothing) {
    form->TextFile1->Click();
    form->HtmlFile1->Click();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(shownDialogs.empty());
    EXPECT_FALSE(SaveEnabled());
}

// SaveFile's state as the toolbar shows it, and Ctrl+S, which saves only while SaveFile is enabled.
TEST_F(MainFormTest, SaveFileIsEnabledOnTheToolbarAndForCtrlSOnlyAfterAMake) {
    const HWND toolbar = form->Toolbar971.Handle();
    TBBUTTON button{};
    ASSERT_TRUE(SendMessageW(toolbar, TB_GETBUTTON, 1, reinterpret_cast<LPARAM>(&button)));
    const auto toolbarShowsEnabled = [&] { return SendMessageW(toolbar, TB_ISBUTTONENABLED, button.idCommand, 0) != 0; };
    const auto pressCtrlS = [&] {
        BYTE keys[256], withControl[256];
        GetKeyboardState(keys);
        std::memcpy(withControl, keys, sizeof keys);
        withControl[VK_CONTROL] = 0x80;
        SetKeyboardState(withControl);
        MSG key{form->Handle(), WM_KEYDOWN, 'S', 1, 0, {}};
        form->TranslateShortcut(key);
        SetKeyboardState(keys);
    };
    RandomPicture(30, 30, 5).SaveToFile(dir.File("p.bmp"));
    struct Step {
        const char* what;
        std::function<void()> run;
        bool enabled;
    };
    const Step steps[] = {
        {"at start", [] {}, false},
        {"after Open", [&] { Open(dir.File("p.bmp")); }, false},
        {"after Make", [&] { Make(); }, true},
        {"after another Open", [&] { Open(dir.File("p.bmp")); }, false},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(toolbarShowsEnabled(), step.enabled) << step.what;
        shownDialogs.clear();
        pressCtrlS();  // the dialog is cancelled
        EXPECT_EQ(shownDialogs.size(), step.enabled ? 1u : 0u) << step.what << ": Ctrl+S";
    }
    EXPECT_TRUE(messages.empty());
}

// Pressing the mouse on the picture and moving it starts no drag that nothing would accept: the
// view takes no capture and what it shows stays.
TEST_F(MainFormTest, PressingAndMovingOnThePictureStartsNoDrag) {
    TBitmap picture = RandomPicture(200, 150, 8);
    picture.SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    const HWND view = form->ScrollBox1.Handle();
    SendMessageW(view, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    SendMessageW(view, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(60, 50));
    EXPECT_EQ(GetCapture(), nullptr);
    SendMessageW(view, WM_LBUTTONUP, 0, MAKELPARAM(60, 50));
    EXPECT_EQ(Shown(), FileImage(picture));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, CloseReleasesTheWorkingObjects) {
    TCloseAction action = TCloseAction::caHide;
    form->FormClose(form.get(), action);
    EXPECT_EQ(action, TCloseAction::caHide);
    EXPECT_EQ(form->SampleBitmap, nullptr);
    EXPECT_EQ(form->GridBitmap, nullptr);
    EXPECT_EQ(form->MosaicBitmap, nullptr);
    EXPECT_EQ(form->TileBitmap, nullptr);
    EXPECT_EQ(form->SourcePicture, nullptr);
}

// The window comes back where it was left, at its size, with Fit to window as it was; a place on
// a monitor that is gone, or no stored place, gives the window's own.
TEST_F(MainFormTest, TheWindowComesBackAtTheSizeAndPlaceItWasLeftWithFit) {
    RECT first{};
    GetWindowRect(form->Handle(), &first);
    SetWindowPos(form->Handle(), nullptr, 40, 30, 700, 520, SWP_NOZORDER | SWP_NOACTIVATE);
    form->FitToWindow1->Click();
    TCloseAction action = TCloseAction::caHide;
    form->FormClose(form.get(), action);
    form.reset();
    form = std::make_unique<TAsciiMainForm>();
    RECT again{};
    GetWindowRect(form->Handle(), &again);
    EXPECT_EQ(again.right - again.left, 700);
    EXPECT_EQ(again.bottom - again.top, 520);
    EXPECT_EQ(again.left, 40);
    EXPECT_EQ(again.top, 30);
    EXPECT_TRUE(form->ScrollBox1.Fit());
    EXPECT_TRUE(form->FitToWindow1->Checked);
    // Far off every monitor: the window's own place and size.
    StoreWindowState({{-100000, -100000, -99300, -99480}, false, false});
    form.reset();
    form = std::make_unique<TAsciiMainForm>();
    RECT standard{};
    GetWindowRect(form->Handle(), &standard);
    EXPECT_EQ(standard.right - standard.left, first.right - first.left);
    EXPECT_EQ(standard.bottom - standard.top, first.bottom - first.top);
    EXPECT_FALSE(form->ScrollBox1.Fit());
}

TEST_F(MainFormTest, ADroppedFileOpensAsOpenDoes) {
    TBitmap picture = RandomPicture(20, 10, 8);
    picture.SaveToFile(dir.File("p.bmp"));
    form->OpenFile(dir.File("p.bmp"));
    EXPECT_EQ(Shown(), FileImage(picture));
    EXPECT_TRUE(shownDialogs.empty());
}

// A source picture that notes the cursor while Open loads it and while Make reads its size; a
// load or a size can be made to fail.
class TCursorWatchingPicture : public TSPIBitmap {
public:
    std::vector<HCURSOR>* Seen = nullptr;
    bool FailLoad = false;
    void LoadFromFile(const std::string& fileName) override {
        Seen->push_back(GetCursor());
        if (FailLoad) throw EInvalidGraphic("not a picture");
        TSPIBitmap::LoadFromFile(fileName);
    }
    int Height() const override {
        Seen->push_back(GetCursor());
        return TSPIBitmap::Height();
    }
};

TEST_F(MainFormTest, OpenAndMakeShowTheWaitCursorAndPutTheCursorBackAfterSuccessAndFailure) {
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW), wait = LoadCursorW(nullptr, IDC_WAIT);
    ASSERT_NE(arrow, wait);
    RandomPicture(30, 20, 3).SaveToFile(dir.File("p.bmp"));
    std::vector<HCURSOR> seen;
    struct Step {
        const char* what;
        bool failLoad;
        std::function<void()> run;
        size_t messages;  // shown by the end of the step
    };
    const Step steps[] = {
        {"Make before any picture (it fails)", false, [&] { Make(); }, 1},
        {"Open that fails", true, [&] { Open(dir.File("p.bmp")); }, 1},
        {"a dropped file", false, [&] { form->OpenFile(dir.File("p.bmp")); }, 1},
        {"Open", false, [&] { Open(dir.File("p.bmp")); }, 1},
        {"Make", false, [&] { Make(); }, 1},
    };
    auto picture = std::make_unique<TCursorWatchingPicture>();
    TCursorWatchingPicture& watching = *picture;
    watching.Seen = &seen;
    form->SourcePicture = std::move(picture);
    for (const Step& step : steps) {
        watching.FailLoad = step.failLoad;
        SetCursor(arrow);
        seen.clear();
        step.run();
        ASSERT_FALSE(seen.empty()) << step.what;
        EXPECT_EQ(seen.front(), wait) << step.what << ": the wait cursor while it works";
        EXPECT_EQ(GetCursor(), arrow) << step.what << ": the cursor is put back";
        EXPECT_EQ(messages.size(), step.messages) << step.what;
    }
    EXPECT_TRUE(SaveEnabled()) << "the Make after the Open completed";
}

// ---- Plug-ins ----

// Plug-ins put in the folders the window searches before the window is made again; they are
// removed once the window and its plug-ins are gone.
class MainFormPlugins : public MainFormTest {
protected:
    void TearDown() override {
        MainFormTest::TearDown();
        placed.clear();
    }
    // Copies a test plug-in into the program's folder or its "SusiePlugin" folder.
    void Place(const char* plugin, bool inAppPluginFolder = false) {
        const std::string folder = inAppPluginFolder ? spitest::AppPluginFolder() : spitest::TestBinaryFolder();
        placed.push_back(std::make_unique<spitest::TScratchFile>(
            plugin, folder + '\\' + spitest::UniqueName(plugin) + ".spi"));
        ASSERT_TRUE(placed.back()->Ok()) << placed.back()->Path();
    }
    void Recreate() {
        form.reset();
        form = std::make_unique<TAsciiMainForm>();
    }
    std::vector<std::unique_ptr<spitest::TScratchFile>> placed;
};

constexpr const char* kFilterAll = "All(*.*)|*.*|";
constexpr const char* kFilterBitmap = "WindowsBitmap (*.bmp)|*.bmp";
constexpr const char* kVtpEntry = "Velmira test picture (*.vtp)|*.vtp|";

TEST_F(MainFormPlugins, TheOpenFilterHasOneEntryPerPluginFromItsFirstFormatInCollectionOrder) {
    const struct {
        const char* why;
        std::vector<std::pair<const char*, bool>> plugins;  // plug-in, in the "SusiePlugin" folder
        std::string entries;
    } cases[] = {
        {"none", {}, ""},
        {"two, the plug-in folder before the program's; only the first of three formats",
         {{"vlm_basic", false}, {"vlm_multi", true}},
         std::string("Multi one (*.vm1)|*.vm1|") + kVtpEntry},
        {"the same plug-in in two folders", {{"vlm_basic", false}, {"vlm_basic", true}}, std::string(kVtpEntry) + kVtpEntry},
        {"an archive plug-in is listed like the others", {{"vlm_am", false}}, kVtpEntry},
        {"a plug-in without a format has no entry", {{"vlm_half", false}}, ""},
    };
    for (const auto& c : cases) {
        form.reset();
        placed.clear();
        for (const auto& [plugin, inAppPluginFolder] : c.plugins) Place(plugin, inAppPluginFolder);
        Recreate();
        EXPECT_EQ(form->OpenDialog.Filter, kFilterAll + c.entries + kFilterBitmap) << c.why;
        EXPECT_EQ(form->SPIs.Count(), static_cast<int>(c.plugins.size())) << c.why << ": every plug-in stays";
        EXPECT_EQ(SusiePlugins(), &form->SPIs) << c.why;
    }
}

TEST_F(MainFormPlugins, APluginThatFaultsWhileItIsReadLeavesTheOthers) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    Place("vlm_faultinfo");
    Place("vlm_basic", true);
    Recreate();
    EXPECT_EQ(form->OpenDialog.Filter, kFilterAll + std::string(kVtpEntry) + kFilterBitmap);
    EXPECT_EQ(form->SPIs.Count(), 1);
}

TEST_F(MainFormPlugins, OpenReadsWhatOnlyAPluginReadsAndStillNothingElse) {
    Place("vlm_basic");
    Place("vlm_am", true);
    Recreate();
    const TBitmap picture = RandomPicture(30, 20, 4);
    WriteAll(dir.File("p.vtp"), spitest::Vtp(picture, VLM_SHAPE_TOP_DOWN_24));
    Open(dir.File("p.vtp"));
    EXPECT_EQ(Shown(), FileImage(picture));
    EXPECT_FALSE(SaveEnabled());
    Make();
    const auto shown = Shown();
    WriteAll(dir.File("junk.vtp"), {'V', 'T', 'P', '1', 0, 0});
    for (const std::string& name : {dir.File("junk.vtp"), dir.File("other.vm1")}) {
        WriteAll(dir.File("other.vm1"), {'x'});
        Open(name);
        EXPECT_EQ(Shown(), shown) << name;
        EXPECT_FALSE(SaveEnabled()) << name;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainFormTest, TheLargestMosaicIsMadeAndShownBesideTheLargestPicture) {
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "the address space of a 64-bit program holds every size the bounds let through";
    // 3000 × 24000 (206 MiB) gives a mosaic of 1152 × 73,728 pixels (243 MiB): with the view's
    // copies, four bitmaps of nearly the bound each.
    constexpr int kWidth = 3000, kHeight = 24000;
    const TMosaicSizes sizes = MosaicSizes(kWidth, kHeight);
    ASSERT_GT(int64_t{sizes.g} * sizes.h * kMosaicWidth * 3, kMaxMosaicBytes / 10 * 9);
    form->SourcePicture->SetSize(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) std::memset(form->SourcePicture->ScanLine(y), 0, kWidth * 3 / 2);
    form->Image1.Assign(*form->SourcePicture);  // as Open leaves the view
    Make();
    EXPECT_TRUE(messages.empty()) << messages.front();
    const TBitmap* shown = form->Image1.Bitmap();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->Width(), kMosaicWidth);
    EXPECT_EQ(shown->Height(), sizes.g * sizes.h);
    EXPECT_TRUE(SaveEnabled());
    // And Copy puts it on the clipboard: one copy more beside the four bitmaps, made in the
    // clipboard's block, with no heap beside it (a stream grown row by row held 2.7 times the
    // mosaic's size there).
    const int64_t mosaicBytes = TBitmap::RowBytesFor(kMosaicWidth) * shown->Height();
    test::ResetHeapPeak();
    const int64_t before = test::HeapBytes();
    form->Copy1->Click();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_LT(test::HeapPeakBytes() - before, mosaicBytes / 16) << "heap held beside the clipboard's block";
}

// Wine reports 0 GDI and 0 USER objects for every process, so there the checks of each handle
// carry the test; on Windows the counts must come back too.
TEST(MainFormLifetime, DestroyingTheFormGivesBackEveryHandle) {
    const auto counts = [] {
        return std::pair{GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS),
                         GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS)};
    };
    std::make_unique<TAsciiMainForm>().reset();  // classes registered, libraries loaded
    const auto before = counts();
    std::vector<HWND> windows;
    std::vector<HFONT> fonts;
    std::vector<HACCEL> tables;
    for (int i = 0; i < 5; ++i) {
        TAsciiMainForm form;
        windows.push_back(form.Handle());
        fonts.push_back(form.Font());
        tables.push_back(form.Accelerators());
        ASSERT_EQ(GetObjectType(form.Font()), static_cast<DWORD>(OBJ_FONT));
        ASSERT_GT(CopyAcceleratorTableW(form.Accelerators(), nullptr, 0), 0);
    }
    EXPECT_EQ(counts(), before) << "GDI and USER objects of the process";
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(IsWindow(windows[i])) << i;
        EXPECT_EQ(GetObjectType(fonts[i]), 0u) << "font " << i << " deleted";
        EXPECT_EQ(CopyAcceleratorTableW(tables[i], nullptr, 0), 0) << "accelerator table " << i << " destroyed";
    }
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// ---- Save As, the mosaic size, Copy, Fit to window, the remembered size ----

std::optional<uint32_t> StoredDword(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kTestSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}
void StoreDword(const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kTestSettingsKey, name, REG_DWORD, &value, sizeof value);
}

class MainFormSaveAs : public MainFormTest {
protected:
    void OpenAndMake(int w = 60, int h = 45) {
        RandomPicture(w, h, 11).SaveToFile(dir.File("p.bmp"));
        Open(dir.File("p.bmp"));
        Make();
        ASSERT_TRUE(messages.empty());
    }
    void SaveAs(std::optional<std::string> answer, int filterIndexChosen = 0) {
        answers.push_back(std::move(answer));
        if (filterIndexChosen) form->SaveAsDialog.FilterIndex = filterIndexChosen;
        // Ctrl+Shift+S, as the shortcut runs it.
        Application.Guard([&] { form->SaveAsClick(std::nullopt); });
    }
};

// Both save dialogs ask, in the system's words, before a file that exists is replaced; Save As
// offers the mosaic's own name beside its picture, and asks itself about a name it gave an
// extension to: No leaves the file as it was, Yes replaces it.
TEST_F(MainFormSaveAs, NoSaveReplacesAFileWithoutAskingAndSaveAsOffersTheMosaicsName) {
    OpenAndMake();
    shownDialogs.clear();
    offeredNames.clear();
    Save(std::nullopt);
    SaveAs(std::nullopt, 2);  // PNG
    ASSERT_EQ(shownDialogs.size(), 2u);
    for (const TCommonFileDialog* dialog : shownDialogs) {
        EXPECT_TRUE(dialog->IsSaveDialog());
        EXPECT_TRUE(dialog->OverwritePrompt) << dialog->Title;
    }
    EXPECT_EQ(offeredNames[1], dir.File("p-mosaic.png"));
    const std::vector<uint8_t> previous{'o', 'l', 'd'};
    std::vector<std::string> asked;
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "Yes" : "No");
        WriteAll(dir.File("kept.png"), previous);
        SetConfirmReplaceSeam([&](const std::string& fileName) {
            asked.push_back(fileName);
            return replace;
        });
        SaveAs(dir.File("kept"), 2);  // typed without its extension
        ASSERT_TRUE(messages.empty()) << messages[0];
        EXPECT_EQ(asked.back(), dir.File("kept.png"));
        EXPECT_EQ(ReadAll(dir.File("kept.png")) == previous, !replace);
    }
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(MainFormSaveAs, TheMenuKeepsItsFirstThreeItemsAndAddsTheNewOnesAfterASeparator) {
    std::vector<std::string> captions;
    for (const auto& item : form->PopupMenu.Items()) captions.push_back(item->Caption);
    const std::vector<std::string> expected = {"BitmapFile", "", "", "-", "PNGFile", "JPEGFile", "Copy", "Paste", "-",
                                               "Screen (1152 px)", "A4 print (2304 px)", "A3 poster (3456 px)",
                                               "Custom…", "-", "Fit to window"};
    EXPECT_EQ(captions, expected);
    EXPECT_EQ(form->SaveDialog.Title, "SaveBitmap") << "Ctrl+S and BitmapFile keep their dialog";
}

TEST_F(MainFormSaveAs, PngFileWritesThePngOfTheMosaicPixelForPixel) {
    OpenAndMake();
    answers.push_back(dir.File("out"));  // no extension: the type's is added
    form->PngFile1->Click();
    ASSERT_TRUE(messages.empty()) << messages[0];
    ASSERT_FALSE(shownDialogs.empty());
    EXPECT_EQ(shownDialogs.back()->FilterIndex, 2) << "the dialog opens with PNG chosen";
    const TBitmap read = test::ReadPngFile(dir.File("out.png"));
    EXPECT_EQ(FileImage(read), FileImage(*form->MosaicBitmap));
}

TEST_F(MainFormSaveAs, JpegFileWritesABaselineJpegOfTheMosaicsSize) {
    OpenAndMake();
    answers.push_back(dir.File("out.jpg"));
    form->JpegFile1->Click();
    ASSERT_TRUE(messages.empty()) << messages[0];
    const std::vector<uint8_t> file = ReadAll(dir.File("out.jpg"));
    ASSERT_GT(file.size(), 4u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    // The baseline frame header: FF C0, length, precision 8, height, width.
    size_t sof = 0;
    for (size_t i = 2; i + 9 < file.size() && !sof; ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xC0) sof = i;
    ASSERT_NE(sof, 0u) << "a baseline frame";
    EXPECT_EQ(file[sof + 4], 8);
    EXPECT_EQ(file[sof + 5] * 256 + file[sof + 6], form->MosaicBitmap->Height());
    EXPECT_EQ(file[sof + 7] * 256 + file[sof + 8], form->MosaicBitmap->Width());
}

// The type written: the one the typed extension names, else the filter's.
TEST_F(MainFormSaveAs, TheTypedExtensionChoosesTheTypeElseTheFilterDoes) {
    OpenAndMake();
    struct TCase {
        const char* typed;
        int filter;
        const char* written;
        TImageFileType type;
    } cases[] = {
        {"a.png", 3, "a.png", TImageFileType::Png},
        {"b.PNG", 1, "b.PNG", TImageFileType::Png},
        {"c.bmp", 2, "c.bmp", TImageFileType::Bitmap},
        {"d.jpeg", 1, "d.jpeg", TImageFileType::Jpeg},
        {"e.dat", 2, "e.dat", TImageFileType::Png},
        {"f", 3, "f.jpg", TImageFileType::Jpeg},
        {"g", 1, "g.bmp", TImageFileType::Bitmap},
    };
    for (const TCase& c : cases) {
        SaveAs(dir.File(c.typed), c.filter);
        ASSERT_TRUE(messages.empty()) << c.typed << ": " << messages[0];
        const std::vector<uint8_t> file = ReadAll(dir.File(c.written));
        ASSERT_GT(file.size(), 8u) << c.typed;
        switch (c.type) {
            case TImageFileType::Bitmap: EXPECT_EQ(file, FileImage(*form->MosaicBitmap)) << c.typed; break;
            case TImageFileType::Png: EXPECT_EQ(file[1], 'P') << c.typed; break;
            case TImageFileType::Jpeg: EXPECT_EQ(file[1], 0xD8) << c.typed; break;
        }
    }
}

TEST_F(MainFormSaveAs, AFailedSaveKeepsTheOldFileAndNamesTheChosenOne) {
    OpenAndMake();
    // A folder of the chosen name cannot be replaced by a file.
    const std::string chosen = dir.File("taken.png");
    ASSERT_TRUE(CreateDirectoryW(WideFromUtf8(chosen).c_str(), nullptr));
    SaveAs(chosen);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(chosen), std::string::npos) << messages[0];
    EXPECT_TRUE(GetFileAttributesW(WideFromUtf8(chosen).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    messages.clear();
    // A name that exists is replaced without a question.
    WriteAll(dir.File("old.png"), {1, 2, 3});
    SaveAs(dir.File("old.png"));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(FileImage(test::ReadPngFile(dir.File("old.png"))), FileImage(*form->MosaicBitmap));
}

TEST_F(MainFormSaveAs, SaveAsBeforeAMakeSaysWhyWithoutADialog) {
    SaveAs(dir.File("out.png"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "There is no mosaic to save yet: make one first.");
    EXPECT_TRUE(shownDialogs.empty());
}

// The window's A3 poster equals what the console tool makes with the same two numbers.
TEST_F(MainFormSaveAs, ANamedSizeMakesTheConsoleToolsMosaicOfThatShape) {
    RandomPicture(90, 70, 12).SaveToFile(dir.File("p.bmp"));
    for (size_t i = 0; i < std::size(kSizeChoices); ++i) {
        form->SizeItems[i]->Click();
        Open(dir.File("p.bmp"));
        Make();
        ASSERT_TRUE(messages.empty()) << messages[0];
        const TMosaicShape shape = kSizeChoices[i].Shape;
        EXPECT_EQ(form->MosaicBitmap->Width(), shape.Width());
        Save(dir.File("window.bmp"));
        std::ostringstream out, err;
        ASSERT_EQ(RunCli({"--tile-width", std::to_string(shape.TileWidth), "--tiles-per-row",
                          std::to_string(shape.TilesPerRow), dir.File("p.bmp"), dir.File("cli.bmp")},
                         out, err),
                  0)
            << err.str();
        EXPECT_EQ(ReadAll(dir.File("window.bmp")), ReadAll(dir.File("cli.bmp"))) << kSizeChoices[i].Caption;
        EXPECT_TRUE(form->SizeItems[i]->Checked);
    }
}

TEST_F(MainFormSaveAs, ASizePastTheBoundIsRefusedBeforeAnyWork) {
    SetCustomSizeSeam([](const TMosaicShape&) { return TMosaicShape{4096, 4096}; });
    form->SizeItems.back()->Click();
    EXPECT_EQ(form->MosaicShape(), (TMosaicShape{4096, 4096}));
    EXPECT_TRUE(form->SizeItems.back()->Checked) << "Custom… is checked for a size without a name";
    RandomPicture(20, 80, 13).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    const auto shown = Shown();
    Make();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("choose a smaller mosaic size than 4096 × 4096"), std::string::npos) << messages[0];
    EXPECT_EQ(Shown(), shown);
    EXPECT_FALSE(SaveEnabled());
}

// After a Make of a picture too flat for the size, the status line and Copy say what happened, as a
// save does, in place of "No picture" and "open one first".
TEST_F(MainFormSaveAs, AMosaicWithoutRowsSaysSoInTheStatusLineAndForCopy) {
    RandomPicture(1000, 10, 18).SaveToFile(dir.File("flat.bmp"));
    Open(dir.File("flat.bmp"));
    Make();
    ASSERT_TRUE(messages.empty()) << messages[0];
    EXPECT_EQ(form->StatusBar1.Text().rfind("The mosaic has no rows: for its size the picture needs a height of at least 42 px", 0),
              0u)
        << form->StatusBar1.Text();
    form->Copy1->Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("The mosaic has no rows: the picture is too flat (1000 × 10)"), std::string::npos)
        << messages[0];
}

// The height a too flat picture would need follows the chosen size: 8-pixel tiles of a 1000-pixel
// wide picture need a height of 126 (8 ÷ 1000 × 125 rounds to just below 1), the window's own size 42.
TEST_F(MainFormSaveAs, AMosaicWithoutRowsNamesTheHeightItsChosenSizeNeeds) {
    RandomPicture(1000, 100, 16).SaveToFile(dir.File("flat.bmp"));
    SetCustomSizeSeam([](const TMosaicShape&) { return TMosaicShape{8, 48}; });
    form->SizeItems.back()->Click();
    Open(dir.File("flat.bmp"));
    Make();
    ASSERT_TRUE(messages.empty()) << messages[0];
    shownDialogs.clear();
    SaveAs(dir.File("out.png"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("(1000 × 100); with tiles 8 pixels wide, 48 to a row, it needs a height of at least "
                               "126 pixels"),
              std::string::npos)
        << messages[0];
    EXPECT_TRUE(shownDialogs.empty());
    EXPECT_EQ(dir.Names().size(), 1u) << "nothing written";
}

// A mosaic 65,536 pixels wide does not fit a JPEG file: the save says so, with the limit and the
// mosaic's size, before any file is made, and the old file stays; PNG still takes it.
TEST_F(MainFormSaveAs, AJpegSavePastTheFormatsLimitIsRefusedBeforeAnyFileIsMade) {
    RandomPicture(1600, 100, 17).SaveToFile(dir.File("wide.bmp"));
    SetCustomSizeSeam([](const TMosaicShape&) { return TMosaicShape{4096, 16}; });
    form->SizeItems.back()->Click();
    Open(dir.File("wide.bmp"));
    Make();
    ASSERT_TRUE(messages.empty()) << messages[0];
    ASSERT_EQ(form->MosaicBitmap->Width(), 65536);
    ASSERT_EQ(form->MosaicBitmap->Height(), 256);
    const std::vector<uint8_t> previous{'o', 'l', 'd'};
    WriteAll(dir.File("old.jpg"), previous);
    const std::function<void()> saves[] = {
        [&] { SaveAs(dir.File("old.jpg")); },
        [&] {
            answers.push_back(dir.File("old"));  // the type's extension is added
            form->JpegFile1->Click();
        },
    };
    for (const auto& save : saves) {
        save();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("65536 × 256 pixels: JPEG takes at most 65,500 pixels a side"), std::string::npos)
            << messages[0];
        EXPECT_EQ(ReadAll(dir.File("old.jpg")), previous);
        EXPECT_EQ(dir.Names().size(), 2u) << "nothing else written";
        messages.clear();
    }
}

TEST_F(MainFormSaveAs, TheSizeIsRememberedAndAStoredValueOutOfRangeMeansTheDefault) {
    EXPECT_EQ(form->MosaicShape(), TMosaicShape{}) << "nothing stored: the default";
    form->SizeItems[2]->Click();  // A3 poster
    EXPECT_EQ(StoredDword(L"TileWidth"), 72u);
    EXPECT_EQ(StoredDword(L"TilesPerRow"), 48u);
    form.reset();
    form = std::make_unique<TAsciiMainForm>();
    EXPECT_EQ(form->MosaicShape(), (TMosaicShape{72, 48}));
    EXPECT_TRUE(form->SizeItems[2]->Checked);
    StoreDword(L"TileWidth", 5000);
    StoreDword(L"TilesPerRow", 10);
    form.reset();
    form = std::make_unique<TAsciiMainForm>();
    EXPECT_EQ(form->MosaicShape(), (TMosaicShape{24, 10}));
    // Cancel in the Custom dialog changes nothing.
    SetCustomSizeSeam([](const TMosaicShape&) { return std::nullopt; });
    form->SizeItems.back()->Click();
    EXPECT_EQ(form->MosaicShape(), (TMosaicShape{24, 10}));
}

TEST_F(MainFormSaveAs, CopyPutsTheShownPictureOnTheClipboardAsADib) {
    form->Copy1->Click();
    ASSERT_EQ(messages.size(), 1u) << "nothing shown: nothing to copy";
    messages.clear();
    RandomPicture(33, 21, 14).SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    const auto readClipboard = [&] {
        std::vector<uint8_t> dib;
        if (!OpenClipboard(form->Handle())) return dib;
        if (HANDLE data = GetClipboardData(CF_DIB)) {
            const auto* bytes = static_cast<const uint8_t*>(GlobalLock(data));
            dib.assign(bytes, bytes + GlobalSize(data));
            GlobalUnlock(data);
        }
        CloseClipboard();
        return dib;
    };
    for (bool made : {false, true}) {
        if (made) Make();
        form->Copy1->Click();
        ASSERT_TRUE(messages.empty()) << messages[0];
        std::vector<uint8_t> expected = Shown();
        expected.erase(expected.begin(), expected.begin() + 14);  // the file header
        std::vector<uint8_t> dib = readClipboard();
        ASSERT_GE(dib.size(), expected.size()) << (made ? "the mosaic" : "the picture");
        dib.resize(expected.size());
        EXPECT_EQ(dib, expected) << (made ? "the mosaic" : "the picture");
    }
}

// Copy makes the clipboard's block once, at its exact size: the info header and the rows bottom-up,
// padded to four bytes, and holds no other copy of the picture on the way (a stream grown row by
// row took several times the picture's size).
// Puts one block of the format on the clipboard, in place of what was there.
void PutOnClipboard(HWND owner, UINT format, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(OpenClipboard(owner));
    EmptyClipboard();
    if (!bytes.empty()) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        SetClipboardData(format, block);
    }
    CloseClipboard();
}

// Paste opens the picture on the clipboard as Open opens a file: a bitmap (CF_DIB), a PNG as a
// browser puts one there, a file copied in a file manager (CF_HDROP); nothing pasteable does
// nothing. Save As then offers the pasted picture's mosaic in the user's Pictures folder.
TEST_F(MainFormSaveAs, PasteOpensThePictureOnTheClipboard) {
    const TBitmap picture = RandomPicture(37, 23, 19);
    picture.SaveToFile(dir.File("copied.bmp"));
    TMemoryStream png;
    WritePngRows(png, picture.Width(), picture.Height(), [&](int row, uint8_t* out) {
        std::memcpy(out, picture.ScanLine(row), size_t{3} * static_cast<size_t>(picture.Width()));
    });
    std::vector<uint8_t> drop(sizeof(DROPFILES));
    auto* files = reinterpret_cast<DROPFILES*>(drop.data());
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    const std::wstring name = WideFromUtf8(dir.File("copied.bmp"));
    const auto* nameBytes = reinterpret_cast<const uint8_t*>(name.c_str());
    drop.insert(drop.end(), nameBytes, nameBytes + (name.size() + 2) * sizeof(wchar_t));  // and the list's end
    const struct {
        const char* what;
        std::function<void()> put;
    } cases[] = {
        {"a file copied in a file manager", [&] { PutOnClipboard(form->Handle(), CF_HDROP, drop); }},
        {"a device-independent bitmap", [&] { CopyBitmapToClipboard(form->Handle(), picture); }},
        {"a PNG", [&] { PutOnClipboard(form->Handle(), RegisterClipboardFormatW(L"PNG"),
                                       std::vector<uint8_t>(png.Memory(), png.Memory() + png.Size())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        form = std::make_unique<TAsciiMainForm>();
        c.put();
        form->Paste1->Click();
        ASSERT_TRUE(messages.empty()) << messages[0];
        EXPECT_EQ(Shown(), FileImage(picture));
    }
    // Make and Save As: the mosaic of the pasted picture, offered in the Pictures folder.
    Make();
    offeredNames.clear();
    SaveAs(std::nullopt, 2);
    ASSERT_EQ(offeredNames.size(), 1u);
    wchar_t pictures[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYPICTURES, nullptr, 0, pictures)));
    EXPECT_EQ(offeredNames[0], Utf8FromWide(pictures) + "\\Pasted-mosaic.png");
    // An empty clipboard: nothing changes, nothing is said.
    PutOnClipboard(form->Handle(), CF_TEXT, {});
    const std::vector<uint8_t> before = Shown();
    form->Paste1->Click();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Shown(), before);
}

TEST_F(MainFormSaveAs, CopyWritesTheDibStraightIntoABlockOfItsExactSize) {
    constexpr int kWidth = 1001, kHeight = 3000;  // rows of 3003 bytes, padded to 3004
    const TBitmap picture = RandomPicture(kWidth, kHeight, 18);
    picture.SaveToFile(dir.File("p.bmp"));
    Open(dir.File("p.bmp"));
    const int64_t rowBytes = TBitmap::RowBytesFor(kWidth), dibBytes = 40 + rowBytes * kHeight;
    ASSERT_EQ(rowBytes, 3004);
    test::ResetHeapPeak();
    const int64_t before = test::HeapBytes();
    form->Copy1->Click();
    const int64_t peak = test::HeapPeakBytes() - before;
    ASSERT_TRUE(messages.empty()) << messages[0];
    EXPECT_LT(peak, dibBytes / 16) << "heap held beside the clipboard's block during Copy";
    ASSERT_TRUE(OpenClipboard(form->Handle()));
    const HANDLE data = GetClipboardData(CF_DIB);
    std::vector<uint8_t> dib;
    if (data) {
        EXPECT_EQ(static_cast<int64_t>(GlobalSize(data)), dibBytes);
        const auto* bytes = static_cast<const uint8_t*>(GlobalLock(data));
        dib.assign(bytes, bytes + GlobalSize(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    ASSERT_EQ(static_cast<int64_t>(dib.size()), dibBytes);
    std::vector<uint8_t> expected = FileImage(picture);
    expected.erase(expected.begin(), expected.begin() + 14);  // the file header
    EXPECT_TRUE(dib == expected) << "the packed DIB is the bitmap file less its file header";
    // The bottom row first, its padding zero.
    EXPECT_EQ(std::memcmp(dib.data() + 40, picture.ScanLine(kHeight - 1), kWidth * 3), 0);
    EXPECT_EQ(dib[40 + rowBytes - 1], 0);
}

TEST_F(MainFormSaveAs, FitToWindowShowsTheWholePictureScaledDownAndSavesTheMosaicUnchanged) {
    OpenAndMake(200, 150);
    const auto mosaic = FileImage(*form->MosaicBitmap);
    form->FitToWindow1->Click();
    EXPECT_TRUE(form->FitToWindow1->Checked);
    const TBitmap* fitted = form->ScrollBox1.FittedBitmap();
    ASSERT_NE(fitted, nullptr);
    RECT client;
    GetClientRect(form->ScrollBox1.Handle(), &client);
    EXPECT_LE(fitted->Width(), client.right);
    EXPECT_LE(fitted->Height(), client.bottom);
    EXPECT_TRUE(fitted->Width() == client.right || fitted->Height() == client.bottom) << "as large as fits";
    EXPECT_EQ(Shown(), mosaic) << "the view's picture itself is not changed";
    Save(dir.File("out.bmp"));
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), mosaic);
    form->FitToWindow1->Click();
    EXPECT_EQ(form->ScrollBox1.FittedBitmap(), nullptr);
}

// While the window is sized by its frame, the fitted view is scaled once, when the sizing ends,
// not at every step (the last copy is drawn meanwhile); a size set outside a sizing is scaled once
// the size has stayed a moment; a size already scaled is not scaled again.
TEST_F(MainFormSaveAs, FitToWindowScalesOncePerSizeNotAtEveryStepOfASizing) {
    OpenAndMake(200, 150);
    form->FitToWindow1->Click();
    const TScrollBox& view = form->ScrollBox1;
    const int onceFitted = view.FitScalings();
    EXPECT_EQ(onceFitted, 1) << "fit turned on: one scaling";
    const auto fittedSize = [&] {
        const TBitmap* fitted = view.FittedBitmap();
        return fitted ? std::pair{fitted->Width(), fitted->Height()} : std::pair{0, 0};
    };
    const auto fitsTheView = [&] {
        RECT client;
        GetClientRect(view.Handle(), &client);
        const auto [width, height] = fittedSize();
        return width > 0 && width <= client.right && height <= client.bottom &&
               (width == client.right || height == client.bottom);
    };
    const auto waitForScaling = [&](int count) {
        for (const DWORD start = GetTickCount(); view.FitScalings() == count && GetTickCount() - start < 5000;) {
            Application.ProcessMessages();
            Sleep(10);
        }
    };
    ASSERT_TRUE(fitsTheView());
    RECT window;
    GetWindowRect(form->Handle(), &window);
    const int width = window.right - window.left, height = window.bottom - window.top;
    const auto resize = [&](int w, int h) {
        SetWindowPos(form->Handle(), nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    };

    const auto before = fittedSize();
    SendMessageW(form->Handle(), WM_ENTERSIZEMOVE, 0, 0);
    for (int step = 1; step <= 12; ++step) resize(width + step * 9, height + step * 6);
    EXPECT_EQ(view.FitScalings(), onceFitted) << "nothing scaled while the frame is dragged";
    EXPECT_EQ(fittedSize(), before) << "the last copy is drawn meanwhile";
    SendMessageW(form->Handle(), WM_EXITSIZEMOVE, 0, 0);
    EXPECT_EQ(view.FitScalings(), onceFitted + 1) << "one scaling when the sizing ends";
    EXPECT_TRUE(fitsTheView());

    // A sizing that ends where it began scales nothing.
    SendMessageW(form->Handle(), WM_ENTERSIZEMOVE, 0, 0);
    resize(width + 50, height + 40);
    resize(width + 12 * 9, height + 12 * 6);
    SendMessageW(form->Handle(), WM_EXITSIZEMOVE, 0, 0);
    EXPECT_EQ(view.FitScalings(), onceFitted + 1);

    // A new size without a sizing by the frame (maximised, say): scaled once, after the pause.
    resize(width, height);
    EXPECT_EQ(view.FitScalings(), onceFitted + 1) << "not at once";
    waitForScaling(onceFitted + 1);
    EXPECT_EQ(view.FitScalings(), onceFitted + 2);
    EXPECT_TRUE(fitsTheView());
    Sleep(3 * TScrollBox::kFitPauseMs);
    Application.ProcessMessages();
    EXPECT_EQ(view.FitScalings(), onceFitted + 2) << "once per size";
}

// The picture named on the command line opens once the window handles its messages, as Open
// opens it; a name that does not open is dropped without a message.
TEST_F(MainFormSaveAs, APictureToOpenWhenShownOpensAsOpenDoes) {
    TBitmap picture = RandomPicture(40, 30, 15);
    picture.SaveToFile(dir.File("p.bmp"));
    form->OpenFileWhenShown(dir.File("p.bmp"));
    EXPECT_TRUE(Shown().empty()) << "not before the window's messages are handled";
    Application.ProcessMessages();
    EXPECT_EQ(Shown(), FileImage(picture));
    form->OpenFileWhenShown(dir.File("missing.bmp"));
    Application.ProcessMessages();
    EXPECT_EQ(Shown(), FileImage(picture));
    EXPECT_TRUE(messages.empty());
}

// The users' readme lists no known limit of the window that the window has since lost: a limit
// that speaks of the window names none of its menu's commands (a save format, Copy, Fit to window,
// a size) and not its command line, which names a picture to open.
TEST_F(MainFormSaveAs, TheReadmesKnownLimitsOfTheWindowNameNoneOfItsCommands) {
    const std::vector<uint8_t> bytes = ReadAll(VELMIRA_USER_README);
    std::string text(bytes.begin(), bytes.end());
    std::erase(text, '\r');
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t start = text.find("\nknown limits\n");
    ASSERT_NE(start, std::string::npos) << "the readme has a section of known limits";
    const size_t end = text.find("\n\n\n", start);
    const std::string limits = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> commands = {"size", "command line"};
    for (const auto& item : form->PopupMenu.Items()) {
        std::string caption = item->Caption;
        if (caption.empty() || caption == "-") continue;
        if (caption.size() > 4 && caption.ends_with("File")) caption.resize(caption.size() - 4);  // PNGFile: PNG
        if (const size_t size = caption.find(" ("); size != std::string::npos) caption.resize(size);  // Screen
        if (caption.ends_with("…")) caption.resize(caption.size() - std::string_view("…").size());  // Custom
        for (char& c : caption) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        commands.push_back(caption);
    }
    ASSERT_GT(commands.size(), 8u);
    int windowLimits = 0;
    for (size_t at = limits.find("\n- "); at != std::string::npos;) {
        const size_t next = limits.find("\n- ", at + 1);
        const std::string limit = limits.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (limit.find("window") == std::string::npos) continue;
        ++windowLimits;
        for (const std::string& command : commands)
            EXPECT_EQ(limit.find(command), std::string::npos) << "the window has " << command << ":" << limit;
    }
    EXPECT_GT(windowLimits, 0) << "the limits of the window are found";
}

TEST(ScaleDownAveraged, EachPixelIsTheRoundedMeanOfTheBlockItCovers) {
    TBitmap b;
    b.SetSize(4, 2);
    const uint8_t values[2][4] = {{0, 10, 200, 250}, {1, 30, 100, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) b.ScanLine(y)[x * 3 + c] = static_cast<uint8_t>(values[y][x] + c);
    const TBitmap half = ScaleDownAveraged(b, 2, 1);
    ASSERT_EQ(half.Width(), 2);
    ASSERT_EQ(half.Height(), 1);
    EXPECT_EQ(half.ScanLine(0)[0], 10);   // (0 + 10 + 1 + 30) / 4 = 10.25
    EXPECT_EQ(half.ScanLine(0)[3], 138);  // (200 + 250 + 100 + 0) / 4 = 137.5, rounded up
    EXPECT_EQ(half.ScanLine(0)[5], 140);  // (202 + 252 + 102 + 2) / 4 = 139.5
    const TBitmap same = ScaleDownAveraged(b, 4, 2);
    EXPECT_EQ(FileImage(same), FileImage(b));
}

}  // namespace
}  // namespace velmira
