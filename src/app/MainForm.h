// The main window: toolbar with OpenFile, SaveFile (a drop-down with BitmapFile, the other save
// formats, Copy, the mosaic sizes and Fit to window) and Make, a scrolling view of the picture or
// the mosaic, and a status line.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/Graphics.h"
#include "spi/Spis.h"
#include "imagefile/ImageWriter.h"
#include "mosaic/Mosaic.h"
#include "spibmp/Spibmp.h"
#include "ui/Controls.h"

namespace velmira {

class TAsciiMainForm : public TForm {
public:
    TAsciiMainForm();
    ~TAsciiMainForm() override;

    // Components of the window's form description, owned by the window.
    TFontDialog FontDialog;
    TSPIs SPIs;  // the program's plug-in collection, searched while the form is built
    TOpenDialog OpenDialog;
    TSaveDialog SaveDialog;
    TScrollBox ScrollBox1;
    TImage& Image1;
    TDock97 Dock971;
    TToolbar97& Toolbar971;
    TToolbarButton97* OpenButton = nullptr;
    TToolbarButton97* SaveButton = nullptr;
    TPopupMenu PopupMenu;
    TMenuItem* Bitmap1 = nullptr;
    TMenuItem* TextFile1 = nullptr;
    TMenuItem* HtmlFile1 = nullptr;
    TToolbarButton97* Image2Ascii = nullptr;
    TSaveDialog SaveTextDialog;
    TSaveDialog SaveHtmlDialog;
    TSaveDialog SaveAsDialog;  // Windows bitmap, PNG or JPEG
    TMenuItem* PngFile1 = nullptr;
    TMenuItem* JpegFile1 = nullptr;
    TMenuItem* Copy1 = nullptr;
    TMenuItem* Paste1 = nullptr;
    std::vector<TMenuItem*> SizeItems;  // the named sizes, then Custom…
    TMenuItem* FitToWindow1 = nullptr;
    TStatusBar StatusBar1;

    // Whether the window was left maximised: it then starts so.
    bool StartsMaximized() const { return FStartMaximized; }

    // Event handlers.
    void FormClose(TObject* Sender, TCloseAction& Action);
    void OpenButtonClick(TObject* Sender);
    void Image2AsciiClick(TObject* Sender);
    void Bitmap1Click(TObject* Sender);
    // Save As with the type of the dialog's last choice, or with the type given chosen.
    void SaveAsClick(std::optional<TImageFileType> type);
    void CopyClick();
    // The picture on the clipboard opens as a picture from a file does; nothing pasteable does nothing.
    void PasteClick();
    void ChooseSize(const TMosaicShape& shape);
    void CustomSizeClick();
    void SetFitToWindow(bool fit);

    // Working objects, created empty by the constructor and released by FormClose.
    std::unique_ptr<TBitmap> SampleBitmap;
    std::unique_ptr<TBitmap> GridBitmap;
    std::unique_ptr<TBitmap> MosaicBitmap;
    std::unique_ptr<TBitmap> TileBitmap;
    std::unique_ptr<TSPIBitmap> SourcePicture;

    // Opens a picture file into SourcePicture and shows it, as Open does after its dialog.
    void OpenFile(const std::string& fileName);
    // Opens the file as OpenFile does once the window is shown and its messages are handled.
    void OpenFileWhenShown(const std::string& fileName);

    // The mosaic size Make makes: from the registry at start, changed by the size choices.
    const TMosaicShape& MosaicShape() const { return FMosaicShape; }

protected:
    void Realign(int clientWidth, int clientHeight) override;
    void DpiChanged(UINT dpi) override;
    bool Notify(const NMHDR& header, LRESULT& result) override;
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ReadFormDescription();
    void AddPluginFilters();
    void ShowBitmap(const TBitmap& bitmap, bool mosaic);
    void UpdateStatus();
    void UpdateSizeChecks();
    // The mosaic in another shape than the default: the same steps, the rows made one at a time.
    void MakeShapedMosaic();

    // Why MosaicBitmap has no pixels after the last Make that completed; empty before any.
    std::string FEmptyMosaicReason;
    // The file of the picture shown last opened, and of the picture the last Make made the
    // mosaic of; empty when none.
    std::string FPictureFileName, FMosaicPictureFileName;
    bool FStartMaximized = false;
    // And the least height that gives it rows at the size it was made in; 0 when it has rows.
    int64_t FEmptyMosaicLeastHeight = 0;
    TMosaicShape FMosaicShape;
    bool FMosaicShown = false;
    std::string FPendingOpen;
};

extern TAsciiMainForm* AsciiMainForm;

}  // namespace velmira
