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
    // Room for long paths: the dialog truncates at the buffer's length.
    std::wstring buffer = WideFromUtf8(FileName);
    buffer.resize(32768, L'\0');
    const std::wstring filter = FilterForDialog(Filter);
    const std::wstring title = WideFromUtf8(Title);
    const std::wstring defaultExt = WideFromUtf8(DefaultExt);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = static_cast<DWORD>(FilterIndex > 0 ? FilterIndex : 1);
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrTitle = Title.empty() ? nullptr : title.c_str();
    ofn.lpstrDefExt = DefaultExt.empty() ? nullptr : defaultExt.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    const BOOL confirmed = IsSaveDialog() ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!confirmed) return false;
    FileName = Utf8FromWide(buffer.c_str());
    FilterIndex = static_cast<int>(ofn.nFilterIndex);
    return true;
}

}  // namespace velmira
