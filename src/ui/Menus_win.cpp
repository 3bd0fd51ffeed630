/*
 * Builds a system menu from the item list each time Popup is called, so captions and check marks
 * are current. The choice comes back as a number, which is turned into an item whose OnClick runs
 * under Guard.
 */
#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

void TMenuItem::Click() {
    if (OnClick) Application.Guard([this] { OnClick(this); });
}

TMenuItem& TPopupMenu::Add(std::string caption, TNotifyEvent onClick) {
    // Items are held by pointer, so the reference returned here stays valid when the vector grows.
    FItems.push_back(std::make_unique<TMenuItem>());
    FItems.back()->Caption = std::move(caption);
    FItems.back()->OnClick = std::move(onClick);
    return *FItems.back();
}

TMenuItem* TPopupMenu::Popup(HWND owner, int screenX, int screenY) {
    UINT chosen = 0;
    {
        const TMenuHandle menu(CreatePopupMenu());
        if (!menu) return nullptr;
        for (size_t i = 0; i < FItems.size(); ++i) {
            if (FItems[i]->Caption == "-") {
                AppendMenuW(menu.Get(), MF_SEPARATOR, 0, nullptr);
                continue;
            }
            const UINT flags = MF_STRING | (FItems[i]->Checked ? MF_CHECKED : MF_UNCHECKED);
            // Identifiers start at 1 because 0 means nothing was chosen. Separators use up a
            // position too: with "Open", "-", "Exit", choosing Exit returns 3, which is FItems[2].
            AppendMenuW(menu.Get(), flags, i + 1, WideFromUtf8(FItems[i]->Caption).c_str());
        }
        // The menu's own message loop runs here; the choice comes back as the result.
        chosen = static_cast<UINT>(TrackPopupMenuEx(menu.Get(), TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                                    screenX, screenY, owner, nullptr));
    }
    if (chosen == 0 || chosen > FItems.size()) return nullptr;
    TMenuItem* item = FItems[chosen - 1].get();
    item->Click();
    return item;
}

}  // namespace velmira
