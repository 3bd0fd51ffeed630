// The Custom size dialog, from a template made in memory.
#include <windows.h>

#include <vector>

#include "Settings.h"
#include "WindowChoices.h"
#include "base/WinText.h"

namespace velmira {

namespace {

// These ids share one WM_COMMAND switch with IDOK (1) and IDCANCEL (2), so they have to stay clear
// of those values.
constexpr WORD kTileWidthEdit = 101, kTilesPerRowEdit = 102, kWidthText = 103;

// A static inside the function is built on first use, so the order in which files initialise does
// not matter. An empty function means the real dialog runs.
std::function<std::optional<TMosaicShape>(const TMosaicShape&)>& Seam() {
    static std::function<std::optional<TMosaicShape>(const TMosaicShape&)> seam;
    return seam;
}

// A dialog template: the header, then items, each on a DWORD boundary.
class TTemplate {
public:
    TTemplate(const wchar_t* title, short width, short height) {
        Align();
        DLGTEMPLATE header{};
        header.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        header.cx = width;
        header.cy = height;
        Add(&header, sizeof header);
        Word(0);  // no menu
        Word(0);  // the standard class
        Text(title);
        // DS_SETFONT in the style promises a point size and a face name right after the title.
        // Dropping either these words or the flag would make Windows misread what follows.
        Word(8);
        Text(L"MS Shell Dlg");
    }
    // Appends one control and counts it in the header. The order of calls is the tab order, and it
    // also decides which control a label's access key reaches.
    void Item(WORD id, WORD classAtom, const wchar_t* text, DWORD style, short x, short y, short cx, short cy) {
        Align();
        DLGITEMTEMPLATE item{};
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.x = x, item.y = y, item.cx = cx, item.cy = cy;
        item.id = id;
        Add(&item, sizeof item);
        // 0xFFFF tells Windows that the next word is a class atom and not the first letter of a
        // class name.
        Word(0xFFFF);
        Word(classAtom);
        Text(text);
        Word(0);  // no creation data
        // The header sits at the start of FWords. It is looked up afresh each time because growing
        // the vector may have moved it.
        ++reinterpret_cast<DLGTEMPLATE*>(FWords.data())->cdit;
    }
    // The pointer holds only until the next Item call or the end of this object.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(FWords.data()); }

private:
    // Takes even sizes only, as an odd last byte would be dropped. Both template structures are 18
    // bytes, so each adds 9 words.
    void Add(const void* data, size_t bytes) {
        const WORD* words = static_cast<const WORD*>(data);
        FWords.insert(FWords.end(), words, words + bytes / 2);
    }
    void Word(WORD w) { FWords.push_back(w); }
    void Text(const wchar_t* text) {
        for (; *text; ++text) Word(static_cast<WORD>(*text));
        Word(0);
    }
    // Positions count in WORDs, so an even count is a DWORD boundary: after 9 words one zero is
    // added and the next item starts at word 10.
    void Align() {
        if (FWords.size() % 2) Word(0);
    }
    std::vector<WORD> FWords;
};

// Carries the shape both ways: the current one in, the confirmed one out. It is written only when
// OK is accepted.
struct TDialogState {
    TMosaicShape shape;
};

std::string ItemText(HWND dialog, int id) {
    wchar_t buffer[64] = {};
    GetDlgItemTextW(dialog, id, buffer, static_cast<int>(std::size(buffer)));
    return Utf8FromWide(buffer);
}

// Refreshes the width line and lets OK be pressed only while both numbers parse. It needs no
// TDialogState, so it also works for changes made during WM_INITDIALOG.
void ShowWidth(HWND dialog) {
    const std::string tileWidth = ItemText(dialog, kTileWidthEdit), tilesPerRow = ItemText(dialog, kTilesPerRowEdit);
    SetDlgItemTextW(dialog, kWidthText, WideFromUtf8(CustomSizeText(tileWidth, tilesPerRow)).c_str());
    EnableWindow(GetDlgItem(dialog, IDOK), ParseShapeNumber(tileWidth) && ParseShapeNumber(tilesPerRow));
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer, since some messages arrive before it.
    auto* state = reinterpret_cast<TDialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            state = reinterpret_cast<TDialogState*>(lParam);
            SetDlgItemInt(dialog, kTileWidthEdit, static_cast<UINT>(state->shape.TileWidth), FALSE);
            SetDlgItemInt(dialog, kTilesPerRowEdit, static_cast<UINT>(state->shape.TilesPerRow), FALSE);
            ShowWidth(dialog);
            // TRUE lets Windows give the focus to the first tab stop, the tile width box.
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kTileWidthEdit:
                case kTilesPerRowEdit:
                    if (HIWORD(wParam) == EN_CHANGE) ShowWidth(dialog);
                    return TRUE;
                case IDOK: {
                    const auto n = ParseShapeNumber(ItemText(dialog, kTileWidthEdit));
                    const auto m = ParseShapeNumber(ItemText(dialog, kTilesPerRowEdit));
                    // Both numbers must parse before the state is touched; otherwise the dialog
                    // stays open.
                    if (!n || !m) return TRUE;
                    state->shape = {*n, *m};
                    EndDialog(dialog, IDOK);
                    return TRUE;
                }
                case IDCANCEL:
                    EndDialog(dialog, IDCANCEL);
                    return TRUE;
            }
            break;
    }
    return FALSE;
}

}  // namespace

void SetCustomSizeSeam(std::function<std::optional<TMosaicShape>(const TMosaicShape&)> seam) {
    Seam() = std::move(seam);
}

std::optional<TMosaicShape> RunCustomSizeDialog(HWND owner, const TMosaicShape& current) {
    if (Seam()) return Seam()(current);
    constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082;
    TTemplate dialog(L"Mosaic size", 200, 84);
    // Each label stands directly before its edit box: Alt+T on the label moves the focus to the
    // next control that can take it.
    dialog.Item(0xFFFF, kStatic, L"&Tile width (pixels):", SS_LEFT, 7, 9, 90, 8);
    // ES_NUMBER stops other characters from being typed but not from being pasted, so the text is
    // still parsed.
    dialog.Item(kTileWidthEdit, kEdit, L"", ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 100, 7, 50, 12);
    dialog.Item(0xFFFF, kStatic, L"Tiles per &row:", SS_LEFT, 7, 27, 90, 8);
    dialog.Item(kTilesPerRowEdit, kEdit, L"", ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 100, 25, 50, 12);
    dialog.Item(kWidthText, kStatic, L"", SS_LEFT, 7, 45, 186, 8);
    dialog.Item(IDOK, kButton, L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 88, 62, 50, 14);
    dialog.Item(IDCANCEL, kButton, L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 143, 62, 50, 14);
    TDialogState state{current};
    // The call is modal, so the local state and template outlive the dialog. A failure to create
    // it returns 0 or -1, which ends as a cancel does.
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner, DialogProc,
                                                   reinterpret_cast<LPARAM>(&state));
    if (result != IDOK) return std::nullopt;
    return state.shape;
}

}  // namespace velmira
