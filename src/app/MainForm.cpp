#include "MainForm.h"

#include "base/SafeSave.h"
#include "mosaic/Mosaic.h"

namespace velmira {

TAsciiMainForm* AsciiMainForm = nullptr;

namespace {

// The form description: positions and sizes in pixels at 96 dpi.
constexpr RECT kWindowBounds{238, 105, 238 + 450, 105 + 310};
constexpr int kButtonWidth = 90, kButtonHeight = 24;
constexpr const char* kOpenFilterAll = "All(*.*)|*.*|";
constexpr const char* kOpenFilterBitmap = "WindowsBitmap (*.bmp)|*.bmp";
constexpr const char* kNothingToSave = "There is no mosaic to save yet: make one first";

}  // namespace

void TAsciiMainForm::ReadFormDescription() {
    Caption = "velmira";
    OnClose = [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); };

    SaveDialog.DefaultExt = "bmp";
    SaveDialog.Filter = "WindowsBitjmap|*.bmp";
    SaveDialog.Title = "SaveBitmap";
    SaveTextDialog.DefaultExt = "txt";
    SaveTextDialog.Filter = "TextFile|*.txt";
    SaveTextDialog.Title = "SaveTextFile";
    SaveHtmlDialog.DefaultExt = "html";
    SaveHtmlDialog.Filter = "HTML File|*.html";
    SaveHtmlDialog.Title = "SaveToHTML_File";
    FontDialog.MinFontSize = 0;
    FontDialog.MaxFontSize = 0;
    SPIs.SetAutoSearch(true);
    SPIs.SetSearchOptions({TSPISearchOption::spsSusieDir, TSPISearchOption::spsAppDir,
                           TSPISearchOption::spsCurrentDir, TSPISearchOption::spsSystemDir,
                           TSPISearchOption::spsWindowsDir, TSPISearchOption::spsAppPluginDir});

    Bitmap1 = &PopupMenu.Add("BitmapFile", [this](TObject* sender) { Bitmap1Click(sender); });
    TextFile1 = &PopupMenu.Add("");  // no caption and no handler: choosing it does nothing
    HtmlFile1 = &PopupMenu.Add("");

    Toolbar971.Caption = "Toolbar971";
    OpenButton = &Toolbar971.AddButton("OpenFile", 0, 0, kButtonWidth, kButtonHeight);
    OpenButton->OnClick = [this](TObject* sender) { OpenButtonClick(sender); };
    SaveButton = &Toolbar971.AddButton("SaveFile", 90, 0, kButtonWidth, kButtonHeight);
    SaveButton->SetEnabled(false);
    SaveButton->DropdownMenu = &PopupMenu;
    Image2Ascii = &Toolbar971.AddButton("Make", 180, 0, kButtonWidth, kButtonHeight);
    Image2Ascii->OnClick = [this](TObject* sender) { Image2AsciiClick(sender); };
    Dock971.PopupMenu = &PopupMenu;
    Dock971.DesignHeight = 28;

    Image1.Left = 0, Image1.Top = 0, Image1.Width = 90, Image1.Height = 200;
    Image1.AutoSize = true;
    Image1.Stretch = true;

    CreateForm(kWindowBounds.left, kWindowBounds.top, kWindowBounds.right - kWindowBounds.left,
               kWindowBounds.bottom - kWindowBounds.top);
    Dock971.Create(Handle(), *this);
    ScrollBox1.Create(Handle());
    RECT client;
    GetClientRect(Handle(), &client);
    Realign(client.right, client.bottom);

    // Keyboard access: Ctrl+O opens, Ctrl+S saves while SaveFile is enabled, F5 or Ctrl+M makes.
    AddShortcut(FCONTROL, 'O', [this] { OpenButton->Click(); });
    AddShortcut(FCONTROL, 'S', [this] {
        if (SaveButton->Enabled()) Bitmap1->Click();
    });
    AddShortcut(0, VK_F5, [this] { Image2Ascii->Click(); });
    AddShortcut(FCONTROL, 'M', [this] { Image2Ascii->Click(); });
    OnDropFile = [this](const std::string& fileName) { OpenFile(fileName); };

    // The description is read: the collection searches its folders.
    SPIs.Loaded();
}

TAsciiMainForm::TAsciiMainForm() : Image1(ScrollBox1.Image()), Toolbar971(Dock971.Toolbar()) {
    ReadFormDescription();
    SampleBitmap = std::make_unique<TBitmap>();
    GridBitmap = std::make_unique<TBitmap>();
    MosaicBitmap = std::make_unique<TBitmap>();
    TileBitmap = std::make_unique<TBitmap>();
    SourcePicture = std::make_unique<TSPIBitmap>();
    OpenDialog.Filter += kOpenFilterAll;
    AddPluginFilters();
    OpenDialog.Filter += kOpenFilterBitmap;
}

void TAsciiMainForm::AddPluginFilters() {
    // One entry per plug-in, in collection order, from its first format: "JPEG (*.jpg)|*.jpg|".
    // A plug-in that reports no format has no entry; it stays in the collection.
    for (int i = 0; i < SPIs.Count(); ++i) {
        const TSPI& spi = SPIs.GetPlugins(i);
        if (spi.GetFileTypes().Count() == 0 || spi.GetExtNames().Count() == 0) continue;
        const std::string& type = spi.GetFileTypes()[0];
        const std::string& pattern = spi.GetExtNames()[0];
        OpenDialog.Filter += type + " (" + pattern + ")|" + pattern + "|";
    }
}

TAsciiMainForm::~TAsciiMainForm() = default;

void TAsciiMainForm::Realign(int clientWidth, int clientHeight) {
    const int dockHeight = Dock971.HeightForDpi(Dpi());
    if (Dock971.Handle())
        SetWindowPos(Dock971.Handle(), nullptr, 0, 0, clientWidth, dockHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    if (ScrollBox1.Handle()) ScrollBox1.Place(0, dockHeight, clientWidth, clientHeight - dockHeight);
}

void TAsciiMainForm::DpiChanged(UINT dpi) { Toolbar971.Rescale(dpi); }

bool TAsciiMainForm::Notify(const NMHDR& header, LRESULT& result) { return Toolbar971.Notify(header, result); }

LRESULT TAsciiMainForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The view scrolls with the wheel wherever the pointer is in the window.
    if ((message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) && ScrollBox1.Handle())
        return SendMessageW(ScrollBox1.Handle(), message, wParam, lParam);
    return TForm::WndProc(message, wParam, lParam);
}

void TAsciiMainForm::FormClose(TObject*, TCloseAction&) {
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
        Image1.Assign(*SourcePicture);
    } catch (...) {
    }
    SaveButton->SetEnabled(false);
}

void TAsciiMainForm::OpenButtonClick(TObject*) {
    if (!OpenDialog.Execute(Handle())) return;
    OpenFile(OpenDialog.FileName);
}

void TAsciiMainForm::Image2AsciiClick(TObject*) {
    const TWaitCursor busy;
    MakeMosaic(*SourcePicture, *SampleBitmap, *GridBitmap, *TileBitmap, *MosaicBitmap);
    FEmptyMosaicReason =
        MosaicBitmap->Empty() ? NoRowsMessage(SourcePicture->Width(), SourcePicture->Height()) : std::string();
    Image1.Assign(*MosaicBitmap);
    SaveButton->SetEnabled(true);
}

void TAsciiMainForm::Bitmap1Click(TObject*) {
    // A mosaic without pixels would make an empty file: say why instead and write nothing.
    if (MosaicBitmap->Empty())
        throw EInvalidGraphicOperation(FEmptyMosaicReason.empty() ? std::string(kNothingToSave) : FEmptyMosaicReason);
    if (!SaveDialog.Execute(Handle())) return;
    const TBitmap& mosaic = *MosaicBitmap;
    SaveFileSafely(SaveDialog.FileName, [&](TStream& stream) { mosaic.SaveToStream(stream); });
}

}  // namespace velmira
