// The main window: toolbar with OpenFile, SaveFile (a drop-down with BitmapFile) and Make, and a
// scrolling view of the picture or the mosaic.
#pragma once

#include <memory>

#include "base/Graphics.h"
#include "spi/Spis.h"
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

    // Event handlers.
    void FormClose(TObject* Sender, TCloseAction& Action);
    void OpenButtonClick(TObject* Sender);
    void Image2AsciiClick(TObject* Sender);
    void Bitmap1Click(TObject* Sender);

    // Working objects, created empty by the constructor and released by FormClose.
    std::unique_ptr<TBitmap> SampleBitmap;
    std::unique_ptr<TBitmap> GridBitmap;
    std::unique_ptr<TBitmap> MosaicBitmap;
    std::unique_ptr<TBitmap> TileBitmap;
    std::unique_ptr<TSPIBitmap> SourcePicture;

    // Opens a picture file into SourcePicture and shows it, as Open does after its dialog.
    void OpenFile(const std::string& fileName);

protected:
    void Realign(int clientWidth, int clientHeight) override;
    void DpiChanged(UINT dpi) override;
    bool Notify(const NMHDR& header, LRESULT& result) override;
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ReadFormDescription();
    void AddPluginFilters();

    // Why MosaicBitmap has no pixels after the last Make that completed; empty before any.
    std::string FEmptyMosaicReason;
};

extern TAsciiMainForm* AsciiMainForm;

}  // namespace velmira
