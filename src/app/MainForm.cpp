/*
 * Builds the main window and carries a picture from opening through Make to saving or copying. A
 * file, a drop or a paste fills SourcePicture; Make turns that into MosaicBitmap in the shape held
 * by FMosaicShape; the save commands write MosaicBitmap, while Copy takes whatever Image1 shows.
 * ShowBitmap changes the view and FMosaicShown together and then refreshes the status line. The
 * constructor reads the form description first, because the later steps need the window, the menu
 * items and the plug-in collection. FormClose releases the working bitmaps, so no command may run
 * after it.
 */
#include "MainForm.h"

#include <windows.h>

#include <shlobj.h>

#include <cstring>

#include "Settings.h"
#include "WindowChoices.h"
#include "base/SafeSave.h"
#include "base/WinText.h"
#include "imagefile/PhotoSource.h"
#include "mosaic/Mosaic.h"

namespace velmira {

TAsciiMainForm* AsciiMainForm = nullptr;

namespace {

// The form description: positions and sizes in pixels at 96 dpi.
constexpr RECT kWindowBounds{238, 105, 238 + 450, 105 + 310};
constexpr int kButtonWidth = 90, kButtonHeight = 24;
// Ends with a bar so that the plug-in entries and then the bitmap entry can be appended directly;
// the bitmap entry comes last and has none.
constexpr const char* kOpenFilterAll = "All(*.*)|*.*|";
constexpr const char* kOpenFilterBitmap = "WindowsBitmap (*.bmp)|*.bmp";
constexpr const char* kNothingToSave = "There is no mosaic to save yet: make one first";
constexpr const char* kNothingToCopy = "There is no picture to copy yet: open one first";
// Messages from WM_APP up are left to the application, so this number cannot clash with one of
// Windows' own.
constexpr UINT kOpenPendingMessage = WM_APP + 1;

// Writes a bitmap's pixels in one of the picture formats.
void WriteBitmapAs(TStream& stream, const TBitmap& bitmap, TImageFileType type) {
    // Three bytes a pixel, without row padding, so the bitmap must be 24-bit. A row 5 pixels wide
    // copies 15 bytes, even where the scan line itself is padded to 16.
    const size_t rowBytes = static_cast<size_t>(bitmap.Width()) * 3;
    const TRowSource rows = [&](int row, uint8_t* out) { std::memcpy(out, bitmap.ScanLine(row), rowBytes); };
    switch (type) {
        case TImageFileType::Png: WritePngRows(stream, bitmap.Width(), bitmap.Height(), rows); break;
        case TImageFileType::Jpeg: WriteJpegRows(stream, bitmap.Width(), bitmap.Height(), rows); break;
        default: bitmap.SaveToStream(stream); break;
    }
}

}  // namespace

// Sets up dialogs, menu and toolbar first, then creates the window, then the child windows that
// need its handle. The shortcuts come after the buttons and menu items they click.
void TAsciiMainForm::ReadFormDescription() {
    Caption = "velmira";
    OnClose = [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); };

    SaveDialog.DefaultExt = "bmp";
    SaveDialog.Filter = "WindowsBitjmap|*.bmp";
    SaveDialog.Title = "SaveBitmap";
    SaveDialog.OverwritePrompt = true;
    SaveTextDialog.DefaultExt = "txt";
    SaveTextDialog.Filter = "TextFile|*.txt";
    SaveTextDialog.Title = "SaveTextFile";
    SaveHtmlDialog.DefaultExt = "html";
    SaveHtmlDialog.Filter = "HTML File|*.html";
    SaveHtmlDialog.Title = "SaveToHTML_File";
    SaveAsDialog.DefaultExt = "bmp";
    SaveAsDialog.Filter = kSaveAsFilter;
    SaveAsDialog.Title = "Save As";
    SaveAsDialog.OverwritePrompt = true;
    FontDialog.MinFontSize = 0;
    FontDialog.MaxFontSize = 0;
    SPIs.SetAutoSearch(true);
    SPIs.SetSearchOptions({TSPISearchOption::spsSusieDir, TSPISearchOption::spsAppDir,
                           TSPISearchOption::spsCurrentDir, TSPISearchOption::spsSystemDir,
                           TSPISearchOption::spsWindowsDir, TSPISearchOption::spsAppPluginDir});

    // The addresses of the items are kept and used after later calls of Add, so PopupMenu must
    // keep its items in place as it grows.
    Bitmap1 = &PopupMenu.Add("BitmapFile", [this](TObject* sender) { Bitmap1Click(sender); });
    TextFile1 = &PopupMenu.Add("");  // no caption and no handler: choosing it does nothing
    HtmlFile1 = &PopupMenu.Add("");
    PopupMenu.Add("-");
    PngFile1 = &PopupMenu.Add("PNGFile", [this](TObject*) { SaveAsClick(TImageFileType::Png); });
    JpegFile1 = &PopupMenu.Add("JPEGFile", [this](TObject*) { SaveAsClick(TImageFileType::Jpeg); });
    Copy1 = &PopupMenu.Add("Copy", [this](TObject*) { CopyClick(); });
    Paste1 = &PopupMenu.Add("Paste", [this](TObject*) { PasteClick(); });
    PopupMenu.Add("-");
    for (const TSizeChoice& choice : kSizeChoices) {
        const TMosaicShape shape = choice.Shape;
        // Items go in the order of kSizeChoices, with the custom one after them. UpdateSizeChecks
        // relies on an index in SizeItems being the index of the choice.
        SizeItems.push_back(&PopupMenu.Add(choice.Caption, [this, shape](TObject*) { ChooseSize(shape); }));
    }
    SizeItems.push_back(&PopupMenu.Add(kCustomSizeCaption, [this](TObject*) { CustomSizeClick(); }));
    PopupMenu.Add("-");
    FitToWindow1 = &PopupMenu.Add("Fit to window", [this](TObject*) { SetFitToWindow(!ScrollBox1.Fit()); });

    Toolbar971.Caption = "Toolbar971";
    OpenButton = &Toolbar971.AddButton("OpenFile", 0, 0, kButtonWidth, kButtonHeight);
    OpenButton->OnClick = [this](TObject* sender) { OpenButtonClick(sender); };
    SaveButton = &Toolbar971.AddButton("SaveFile", 90, 0, kButtonWidth, kButtonHeight);
    SaveButton->SetEnabled(false);
    SaveButton->DropdownMenu = &PopupMenu;
    Image2Ascii = &Toolbar971.AddButton("Make", 180, 0, kButtonWidth, kButtonHeight);
    Image2Ascii->OnClick = [this](TObject* sender) { Image2AsciiClick(sender); };
    // The dock gets the same menu as SaveFile, so the save handlers do not count on that button
    // being enabled and test MosaicBitmap themselves.
    Dock971.PopupMenu = &PopupMenu;
    Dock971.DesignHeight = 28;

    Image1.Left = 0, Image1.Top = 0, Image1.Width = 90, Image1.Height = 200;
    Image1.AutoSize = true;
    Image1.Stretch = true;

    CreateForm(kWindowBounds.left, kWindowBounds.top, kWindowBounds.right - kWindowBounds.left,
               kWindowBounds.bottom - kWindowBounds.top);
    Dock971.Create(Handle(), *this);
    ScrollBox1.Create(Handle());
    StatusBar1.Create(Handle());
    // The child windows now exist, so they are laid out once for the client area the window
    // already has.
    RECT client;
    GetClientRect(Handle(), &client);
    Realign(client.right, client.bottom);

    // Keyboard access: Ctrl+O opens, Ctrl+S saves while SaveFile is enabled, F5 or Ctrl+M makes.
    AddShortcut(FCONTROL, 'O', [this] { OpenButton->Click(); });
    AddShortcut(FCONTROL, 'S', [this] {
        if (SaveButton->Enabled()) Bitmap1->Click();
    });
    // Ctrl+Shift+S saves as any of the formats, Ctrl+C copies what is shown, Ctrl+F fits it to
    // the window or shows it at full size again.
    AddShortcut(FCONTROL | FSHIFT, 'S', [this] {
        if (SaveButton->Enabled()) SaveAsClick(std::nullopt);
    });
    AddShortcut(FCONTROL, 'C', [this] { CopyClick(); });
    AddShortcut(FCONTROL, 'V', [this] { PasteClick(); });
    AddShortcut(FCONTROL, 'F', [this] { SetFitToWindow(!ScrollBox1.Fit()); });
    AddShortcut(0, VK_F5, [this] { Image2Ascii->Click(); });
    AddShortcut(FCONTROL, 'M', [this] { Image2Ascii->Click(); });
    OnDropFile = [this](const std::string& fileName) { OpenFile(fileName); };

    // The description is read: the collection searches its folders.
    SPIs.Loaded();
}

// Image1 and Toolbar971 are references into ScrollBox1 and Dock971. The header declares those two
// owners first; members are built in that order, so moving them would bind the references to
// objects not yet built.
TAsciiMainForm::TAsciiMainForm() : Image1(ScrollBox1.Image()), Toolbar971(Dock971.Toolbar()) {
    ReadFormDescription();
    // Where the window was left, on a monitor that is still there.
    const std::optional<TWindowState> stored = LoadWindowState();
    if (stored) {
        WINDOWPLACEMENT placement{sizeof placement};
        // Fills the fields that are not restored with the window's present values; only the normal
        // rectangle and the show command are replaced.
        GetWindowPlacement(Handle(), &placement);
        placement.rcNormalPosition = stored->Normal;
        placement.showCmd = SW_HIDE;  // shown later, by Show
        SetWindowPlacement(Handle(), &placement);
        // Only remembered here: the window is still hidden, and StartsMaximized hands this to
        // whoever shows it.
        FStartMaximized = stored->Maximized;
    }
    SampleBitmap = std::make_unique<TBitmap>();
    GridBitmap = std::make_unique<TBitmap>();
    MosaicBitmap = std::make_unique<TBitmap>();
    TileBitmap = std::make_unique<TBitmap>();
    SourcePicture = std::make_unique<TSPIBitmap>();
    OpenDialog.Filter += kOpenFilterAll;
    // Needs the collection already searched, which ReadFormDescription does as its last step.
    AddPluginFilters();
    OpenDialog.Filter += kOpenFilterBitmap;
    FMosaicShape = LoadMosaicShape();
    if (stored && stored->Fit) SetFitToWindow(true);
    // The shape was loaded straight into the field, not through ChooseSize, which would write it
    // back to the registry. The check marks and the status line therefore have to be brought up to
    // date here.
    UpdateSizeChecks();
    UpdateStatus();
}

void TAsciiMainForm::AddPluginFilters() {
    // One entry per plug-in, in collection order, from its first format: "JPEG (*.jpg)|*.jpg|".
    // A plug-in that reports no format has no entry; it stays in the collection.
    for (int i = 0; i < SPIs.Count(); ++i) {
        const TSPI& spi = SPIs.GetPlugins(i);
        // Both lists are read at index 0 below, so an empty one must be skipped first.
        if (spi.GetFileTypes().Count() == 0 || spi.GetExtNames().Count() == 0) continue;
        const std::string& type = spi.GetFileTypes()[0];
        const std::string& pattern = spi.GetExtNames()[0];
        OpenDialog.Filter += type + " (" + pattern + ")|" + pattern + "|";
    }
}

TAsciiMainForm::~TAsciiMainForm() = default;

// Gives the dock the top, the status line the bottom and the view what is left. A client area 400
// high with a dock of 28 and a status line of 22 leaves the view 350, starting at y = 28. Parts
// without a window yet are passed over.
void TAsciiMainForm::Realign(int clientWidth, int clientHeight) {
    const int dockHeight = Dock971.HeightForDpi(Dpi());
    if (Dock971.Handle())
        SetWindowPos(Dock971.Handle(), nullptr, 0, 0, clientWidth, dockHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    int statusHeight = 0;
    if (StatusBar1.Handle()) {
        SendMessageW(StatusBar1.Handle(), WM_SIZE, 0, 0);  // it places itself along the bottom edge
        // Read only after the WM_SIZE above, when the bar has settled on its size.
        statusHeight = StatusBar1.Height();
    }
    if (ScrollBox1.Handle())
        ScrollBox1.Place(0, dockHeight, clientWidth, clientHeight - dockHeight - statusHeight);
}

void TAsciiMainForm::DpiChanged(UINT dpi) { Toolbar971.Rescale(dpi); }

bool TAsciiMainForm::Notify(const NMHDR& header, LRESULT& result) { return Toolbar971.Notify(header, result); }

// Wheel messages end in the view and never reach the base class. The view has to consume them,
// because DefWindowProc hands an unhandled wheel message to the parent, which would send it down
// again. The end of a sizing, in contrast, still goes on to the base class.
LRESULT TAsciiMainForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The view scrolls with the wheel wherever the pointer is in the window.
    if ((message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) && ScrollBox1.Handle())
        return SendMessageW(ScrollBox1.Handle(), message, wParam, lParam);
    // The end of a sizing by the frame: a fitted view is scaled for its final size now.
    if (message == WM_EXITSIZEMOVE) ScrollBox1.SizingEnded();
    if (message == kOpenPendingMessage) {
        // The name is taken out before the file is opened. If two messages were posted, the second
        // finds it empty and does nothing; clear() is needed because a moved-from string has no
        // promised content.
        const std::string fileName = std::move(FPendingOpen);
        FPendingOpen.clear();
        if (!fileName.empty()) Application.Guard([&] { OpenFile(fileName); });
        return 0;
    }
    return TForm::WndProc(message, wParam, lParam);
}

void TAsciiMainForm::FormClose(TObject*, TCloseAction&) {
    // Remembered for the next start, beside the mosaic size.
    WINDOWPLACEMENT placement{sizeof placement};
    // Must come while the window still exists. The normal rectangle is the unmaximised place even
    // when the window is maximised, so both facts can be stored.
    if (Handle() && GetWindowPlacement(Handle(), &placement))
        StoreWindowState({placement.rcNormalPosition, placement.showCmd == SW_SHOWMAXIMIZED || IsZoomed(Handle()) != 0,
                          ScrollBox1.Fit()});
    // From here these pointers are null, and the handlers use them without a test.
    SampleBitmap.reset();
    GridBitmap.reset();
    MosaicBitmap.reset();
    TileBitmap.reset();
    SourcePicture.reset();
}

void TAsciiMainForm::OpenFile(const std::string& fileName) {
    // Any failure of the load is dropped without a message; the view keeps what it showed.
    try {
        const TWaitCursor busy;
        SourcePicture->LoadFromFile(fileName);
        SourcePicture->SetPixelFormat(TPixelFormat::pf24bit);
        // Set only after loading and conversion have succeeded, so a failed load leaves the
        // earlier name in place.
        FPictureFileName = fileName;
        ShowBitmap(*SourcePicture, false);
    } catch (...) {
    }
    // Also reached after a failed load. PasteClick differs: it returns from its catch and leaves
    // the button as it was.
    SaveButton->SetEnabled(false);
}

// Posts a message so that the caller returns before the file is read. A second call before the
// message is handled replaces the first name.
void TAsciiMainForm::OpenFileWhenShown(const std::string& fileName) {
    FPendingOpen = fileName;
    PostMessageW(Handle(), kOpenPendingMessage, 0, 0);
}

// The order matters: UpdateStatus reads both the size held by Image1 and the FMosaicShown flag.
void TAsciiMainForm::ShowBitmap(const TBitmap& bitmap, bool mosaic) {
    Image1.Assign(bitmap);
    FMosaicShown = mosaic;
    UpdateStatus();
}

void TAsciiMainForm::UpdateStatus() {
    const TBitmap* shown = Image1.Bitmap();
    StatusBar1.SetText(StatusText(shown ? shown->Width() : 0, shown ? shown->Height() : 0, FMosaicShown,
                                  FMosaicShape, ScrollBox1.Fit(), FEmptyMosaicLeastHeight));
}

void TAsciiMainForm::UpdateSizeChecks() {
    // A negative answer means that no named size matches. With 4 named sizes SizeItems has 5
    // entries: choice 2 checks the third, and -1 checks the entry at 4, since 4 + 1 == 5.
    const int chosen = SizeChoiceOf(FMosaicShape);
    for (size_t i = 0; i < SizeItems.size(); ++i)
        SizeItems[i]->Checked = chosen >= 0 ? static_cast<int>(i) == chosen : i + 1 == SizeItems.size();
}

// The way to change the size after start: an out-of-range shape is ignored, and a good one is
// stored at once. A mosaic already made stays as it is until the next Make.
void TAsciiMainForm::ChooseSize(const TMosaicShape& shape) {
    if (!ShapeInRange(shape)) return;
    FMosaicShape = shape;
    StoreMosaicShape(shape);
    UpdateSizeChecks();
    UpdateStatus();
}

void TAsciiMainForm::CustomSizeClick() {
    if (const auto shape = RunCustomSizeDialog(Handle(), FMosaicShape)) ChooseSize(*shape);
}

// Keeps the view, the check mark and the status line in step, so the menu, Ctrl+F and the
// constructor all come through here. The setting is stored when the form closes.
void TAsciiMainForm::SetFitToWindow(bool fit) {
    ScrollBox1.SetFit(fit);
    FitToWindow1->Checked = fit;
    UpdateStatus();
}

void TAsciiMainForm::CopyClick() {
    const TBitmap* shown = Image1.Bitmap();
    // A mosaic made without rows says why, as a save of it does.
    if (FMosaicShown && !FEmptyMosaicReason.empty() && (!shown || shown->Empty()))
        throw EInvalidGraphicOperation(FEmptyMosaicReason);
    // Works from the shown bitmap and not from MosaicBitmap, so an opened picture can be copied
    // before a mosaic is made.
    if (!shown || shown->Empty()) throw EInvalidGraphicOperation(kNothingToCopy);
    const TWaitCursor busy;
    CopyBitmapToClipboard(Handle(), *shown);
}

// Takes the first form present: a file name, then PNG data, then a bitmap file. A file name goes
// the whole way of OpenFile.
void TAsciiMainForm::PasteClick() {
    const TPastedPicture pasted = PictureFromClipboard(Handle());
    if (!pasted.FileName.empty()) {
        OpenFile(pasted.FileName);
        return;
    }
    // Nothing pasteable does nothing, as a file that does not open.
    if (pasted.Png.empty() && pasted.BitmapFile.empty()) return;
    try {
        const TWaitCursor busy;
        if (!pasted.Png.empty()) {
            auto stream = std::make_unique<TMemoryStream>();
            stream->Write(pasted.Png.data(), static_cast<int64_t>(pasted.Png.size()));
            // Writing leaves the position at the end, so it is put back for the reader to find the
            // data.
            stream->SetPosition(0);
            std::unique_ptr<TPhotoSource> photo = OpenPhotoStream(std::move(stream), "the pasted picture");
            // SourcePicture has not been touched yet, so the earlier picture remains.
            if (!photo) return;
            const TBitmap picture = ReadWholePhoto(*photo);
            SourcePicture->Assign(picture);
        } else {
            TMemoryStream stream;
            stream.Write(pasted.BitmapFile.data(), static_cast<int64_t>(pasted.BitmapFile.size()));
            stream.SetPosition(0);
            SourcePicture->LoadFromStream(stream);
        }
        SourcePicture->SetPixelFormat(TPixelFormat::pf24bit);
        // A pasted picture has no folder of its own: its mosaic is offered in the user's Pictures.
        wchar_t pictures[MAX_PATH] = {};
        FPictureFileName = SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYPICTURES, nullptr, 0, pictures))
                               ? Utf8FromWide(pictures) + "\\Pasted"
                               : std::string("Pasted");
        ShowBitmap(*SourcePicture, false);
    } catch (...) {
        return;
    }
    SaveButton->SetEnabled(false);
}

void TAsciiMainForm::OpenButtonClick(TObject*) {
    if (!OpenDialog.Execute(Handle())) return;
    OpenFile(OpenDialog.FileName);
}

void TAsciiMainForm::Image2AsciiClick(TObject*) {
    const TWaitCursor busy;
    // The default shape has its own routine, the only one of the two that is given TileBitmap.
    // Both leave their result in MosaicBitmap, so the steps below are the same.
    if (FMosaicShape == TMosaicShape{})
        MakeMosaic(*SourcePicture, *SampleBitmap, *GridBitmap, *TileBitmap, *MosaicBitmap);
    else
        MakeShapedMosaic();
    // Kept apart from FPictureFileName, as another picture can be opened while this mosaic is
    // still held. A Make that throws does not get here, so the name keeps matching the mosaic.
    FMosaicPictureFileName = FPictureFileName;
    // Bitmap1Click, SaveAsClick and CopyClick throw this text when there are no pixels. A mosaic
    // with rows clears it, so an old reason is not repeated.
    FEmptyMosaicReason =
        MosaicBitmap->Empty() ? NoRowsMessage(SourcePicture->Width(), SourcePicture->Height(), FMosaicShape)
                               : std::string();
    FEmptyMosaicLeastHeight =
        MosaicBitmap->Empty() && SourcePicture->Width() > 0 ? LeastHeightWithRows(SourcePicture->Width(), FMosaicShape) : 0;
    // Comes after the two fields above, because the status line reads FEmptyMosaicLeastHeight.
    ShowBitmap(*MosaicBitmap, true);
    // Enabled for an empty mosaic too, so that trying to save it tells the user why it has no
    // rows.
    SaveButton->SetEnabled(true);
}

// Works in local bitmaps and moves them to the members only at the end. If a step throws, the
// sample, grid and mosaic of the previous Make remain together.
void TAsciiMainForm::MakeShapedMosaic() {
    const TMosaicShape& shape = FMosaicShape;
    const TGraphic& source = *SourcePicture;
    TMosaicSizes sizes{};
    try {
        // Before any work: a size past the bound is refused with what it would need.
        sizes = MosaicSizes(source.Width(), source.Height(), shape);
    } catch (const EOutOfMemory& e) {
        throw EOutOfMemory(Format("%s: choose a smaller mosaic size than %d × %d",
                                  {e.Message(), std::to_string(shape.TileWidth), std::to_string(shape.TilesPerRow)}));
    }
    TBitmap pattern, grid, mosaic;
    // Multiplied in 64 bits: 50,000 × 50,000 is 2,500,000,000, more than a 32-bit int holds. When
    // either size is 0 the three bitmaps stay empty, and Image2AsciiClick then records the reason.
    if (int64_t{sizes.g} * sizes.h > 0) {
        pattern.SetSize(shape.TileWidth, sizes.h);
        // The whole picture is drawn twice, at two sizes. For a shape of 10 × 20 the pattern
        // becomes 10 pixels wide and the grid 20.
        pattern.Canvas().StretchDraw({0, 0, shape.TileWidth, sizes.h}, source);
        grid.SetSize(shape.TilesPerRow, sizes.g);
        grid.Canvas().StretchDraw({0, 0, shape.TilesPerRow, sizes.g}, source);
        // Changes the pattern in place, so it must run before TMosaicRows is given it. A false
        // result ends the Make before any member has changed.
        if (!MakeGreyPattern(pattern)) throw EDivByZero(std::string(kDivByZeroMessage));
        TMosaicRows rows(pattern, grid);
        mosaic.SetSize(rows.Width(), rows.Height());
        // Each row is written straight into the mosaic's own memory, top to bottom, so no second
        // copy of the mosaic is held.
        for (int y = 0; y < rows.Height(); ++y) rows.Row(y, mosaic.ScanLine(y));
    }
    *SampleBitmap = std::move(pattern);
    *GridBitmap = std::move(grid);
    *MosaicBitmap = std::move(mosaic);
}

void TAsciiMainForm::Bitmap1Click(TObject*) {
    // A mosaic without pixels would make an empty file: say why instead and write nothing.
    if (MosaicBitmap->Empty())
        throw EInvalidGraphicOperation(FEmptyMosaicReason.empty() ? std::string(kNothingToSave) : FEmptyMosaicReason);
    if (!SaveDialog.Execute(Handle())) return;
    const TBitmap& mosaic = *MosaicBitmap;
    SaveFileSafely(SaveDialog.FileName, [&](TStream& stream) { mosaic.SaveToStream(stream); });
}

void TAsciiMainForm::SaveAsClick(std::optional<TImageFileType> type) {
    if (MosaicBitmap->Empty())
        throw EInvalidGraphicOperation(FEmptyMosaicReason.empty() ? std::string(kNothingToSave) : FEmptyMosaicReason);
    // With no type given, as from Ctrl+Shift+S, the filter and extension of the last use stay
    // selected.
    if (type) {
        SaveAsDialog.FilterIndex = SaveAsFilterIndex(*type);
        SaveAsDialog.DefaultExt = ExtensionOf(*type);
    }
    // The mosaic's own name beside its picture, of the type asked for.
    const std::string suggested = SuggestedMosaicName(
        FMosaicPictureFileName, type ? *type : SaveAsTypeOf(SaveAsDialog.FileName, SaveAsDialog.FilterIndex));
    if (!suggested.empty()) SaveAsDialog.FileName = suggested;
    if (!SaveAsDialog.Execute(Handle())) return;
    // Worked out again after the dialog, since the user may have changed the filter or the name. A
    // PNGFile command can thus end up writing a JPEG.
    const TImageFileType chosen = SaveAsTypeOf(SaveAsDialog.FileName, SaveAsDialog.FilterIndex);
    SaveAsDialog.DefaultExt = ExtensionOf(chosen);
    const std::string fileName = SaveAsFileName(SaveAsDialog.FileName, chosen);
    // Before any file is made: a mosaic too large for the format is refused with its size.
    if (chosen == TImageFileType::Jpeg) CheckJpegSize(MosaicBitmap->Width(), MosaicBitmap->Height());
    // The dialog asked about the name it gave; a name this added an extension to is asked about here.
    if (fileName != SaveAsDialog.FileName && FileExists(fileName) &&
        !ConfirmReplace(Handle(), SaveAsDialog.Title, fileName))
        return;
    // Started only after the last question to the user, so the dialogs do not appear under a busy
    // cursor.
    const TWaitCursor busy;
    const TBitmap& mosaic = *MosaicBitmap;
    SaveFileSafely(fileName, [&](TStream& stream) { WriteBitmapAs(stream, mosaic, chosen); });
}

}  // namespace velmira
