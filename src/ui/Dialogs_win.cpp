/*
 * Shows the common file dialogs and the replace question, each of which a test function can stand
 * in for. Execute copies the dialog's UTF-8 fields into wide strings, runs the open or save dialog
 * on them and writes the choice back to the same object. A test function, once set, is asked first
 * and no window appears.
 */
#include <windows.h>

#include <commdlg.h>

#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

namespace {
TCommonFileDialog::Seam& TestSeam() {
    static TCommonFileDialog::Seam seam;
    return seam;
}

// "A|B|C|D" as the dialog wants it: "A\0B\0C\0D\0\0".
std::wstring FilterForDialog(const std::string& filter) {
    std::wstring wide = WideFromUtf8(filter);
    for (wchar_t& c : wide)
        if (c == L'|') c = L'\0';
    // The first null ends the last pattern and the second ends the list; without the pair the
    // dialog would read on past the text.
    wide.push_back(L'\0');
    wide.push_back(L'\0');
    return wide;
}
}  // namespace

void TCommonFileDialog::SetTestSeam(Seam seam) { TestSeam() = std::move(seam); }

bool TCommonFileDialog::Execute(HWND owner) {
    if (TestSeam()) {
        std::optional<std::string> chosen = TestSeam()(*this);
        if (!chosen) return false;
        FileName = *chosen;
        return true;
    }
    // A name with its folder opens the dialog in that folder with the name alone in its field.
    std::wstring name = WideFromUtf8(FileName), folder;
    if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) {
        // The slash stays with the folder: "C:\a.png" gives "C:\" and "a.png", whereas a bare "C:"
        // would mean the current folder of that drive.
        folder = name.substr(0, slash + 1);
        name.erase(0, slash + 1);
    }
    // Room for long paths: the dialog truncates at the buffer's length.
    std::wstring buffer = name;
    buffer.resize(32768, L'\0');
    const std::wstring filter = FilterForDialog(Filter);
    const std::wstring title = WideFromUtf8(Title);
    const std::wstring defaultExt = WideFromUtf8(DefaultExt);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    // The test is on Filter, since the converted text holds two nulls even when Filter is empty.
    // These pointers refer to the local strings above, which must live until the dialog returns.
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = static_cast<DWORD>(FilterIndex > 0 ? FilterIndex : 1);
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrTitle = Title.empty() ? nullptr : title.c_str();
    ofn.lpstrDefExt = DefaultExt.empty() ? nullptr : defaultExt.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR |
                (IsSaveDialog() && OverwritePrompt ? OFN_OVERWRITEPROMPT : 0);
    const BOOL confirmed = IsSaveDialog() ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    // A cancel and a dialog that failed to open both end here, with FileName and FilterIndex as
    // they were.
    if (!confirmed) return false;
    // Going through c_str() stops at the first null; converting the whole buffer would take in its
    // 32768 characters, padding included.
    FileName = Utf8FromWide(buffer.c_str());
    FilterIndex = static_cast<int>(ofn.nFilterIndex);
    return true;
}

namespace {
std::function<bool(const std::string&)>& ConfirmSeam() {
    static std::function<bool(const std::string&)> seam;
    return seam;
}
}  // namespace

void SetConfirmReplaceSeam(std::function<bool(const std::string& fileName)> seam) { ConfirmSeam() = std::move(seam); }

bool ConfirmReplace(HWND owner, const std::string& title, const std::string& fileName) {
    if (ConfirmSeam()) return ConfirmSeam()(fileName);
    // As the save dialog's own prompt asks it.
    const std::wstring text = WideFromUtf8(fileName + " already exists.\nDo you want to replace it?");
    const std::wstring caption = WideFromUtf8(title);
    // No is the default button, so a stray Enter keeps the existing file; a box that cannot be
    // shown also counts as No.
    return MessageBoxW(owner, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace velmira
