// A thin layer over Win32 and the common controls: what the main window needs and nothing more.
// Every control owns its window handle; events are std::function members; an exception that
// leaves an event handler is shown by the application's exception display, never passed on
// through a window procedure.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Graphics.h"
#include "base/UniqueHandle.h"

namespace velmira {

// Owners of the GDI and USER handles the controls hold.
using TFontHandle = TUniqueHandle<THandleTraits<HFONT, &DeleteObject>>;
using TAcceleratorTable = TUniqueHandle<THandleTraits<HACCEL, &DestroyAcceleratorTable>>;
using TMenuHandle = TUniqueHandle<THandleTraits<HMENU, &DestroyMenu>>;
inline void ReleaseScreenDC(HDC dc) { ReleaseDC(nullptr, dc); }
using TScreenDC = TUniqueHandle<THandleTraits<HDC, &ReleaseScreenDC>>;

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

class TPopupMenu;
class TForm;

// A window of our own class whose messages go to a virtual WndProc.
class TWinControl : public TObject {
public:
    TWinControl() = default;
    TWinControl(const TWinControl&) = delete;
    TWinControl& operator=(const TWinControl&) = delete;
    ~TWinControl() override;

    HWND Handle() const { return FHandle; }
    // Bounds in pixels of the design resolution (96 dpi); the window scales them to its DPI.
    void SetBounds(int left, int top, int width, int height);

protected:
    // Creates the window of the class registered under className, with this object as its owner.
    void CreateHandle(const wchar_t* className, const std::wstring& text, DWORD style, DWORD exStyle,
                      HWND parent, int x, int y, int width, int height);
    // Destroys the window. A derived control whose WndProc handles WM_DESTROY calls it from its
    // own destructor, while that WndProc is still the object's.
    void DestroyHandle();
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    static void RegisterClassOnce(const wchar_t* className, HBRUSH background, UINT style = 0);
    LRESULT DefaultProc(UINT message, WPARAM wParam, LPARAM lParam) {
        return DefWindowProcW(FHandle, message, wParam, lParam);
    }

    HWND FHandle = nullptr;

private:
    static LRESULT CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// Design pixels to device pixels for a window's DPI.
int ScaleForDpi(int value, UINT dpi);
UINT DpiOf(HWND window);

class TMenuItem : public TObject {
public:
    std::string Caption;  // "-" makes the item a separator line
    TNotifyEvent OnClick;
    bool Checked = false;  // shown with a check mark
    // Runs OnClick as choosing the item does (an exception goes to the exception display).
    void Click();
};

class TPopupMenu : public TObject {
public:
    TMenuItem& Add(std::string caption, TNotifyEvent onClick = {});
    const std::vector<std::unique_ptr<TMenuItem>>& Items() const { return FItems; }
    // Shows the menu at a screen point, the top-left corner of the menu there, and runs the
    // chosen item's OnClick. Returns the chosen item, or null.
    TMenuItem* Popup(HWND owner, int screenX, int screenY);

private:
    std::vector<std::unique_ptr<TMenuItem>> FItems;
};

// The common open and save dialogs.
class TCommonFileDialog : public TObject {
public:
    std::string FileName;
    std::string Filter;      // description|pattern|description|pattern
    std::string DefaultExt;  // appended to a typed name without extension
    std::string Title;       // empty: the system's own title
    int FilterIndex = 1;     // the filter entry shown first (from 1); after Execute, the one chosen
    // A save dialog that asks, in the system's words, before a file that exists is chosen.
    bool OverwritePrompt = false;

    // Modal; true when the user confirmed a file, whose name is then in FileName.
    bool Execute(HWND owner);

    // Replaces every dialog with a function for tests: it gets the dialog and returns the chosen
    // file name, or nothing for a cancel.
    using Seam = std::function<std::optional<std::string>(const TCommonFileDialog&)>;
    static void SetTestSeam(Seam seam);
    virtual bool IsSaveDialog() const = 0;
};

class TOpenDialog : public TCommonFileDialog {
public:
    bool IsSaveDialog() const override { return false; }
};

class TSaveDialog : public TCommonFileDialog {
public:
    bool IsSaveDialog() const override { return true; }
};

// Asks whether the file at fileName, which exists, is to be replaced, in a box titled title
// owned by owner; true for Yes.
bool ConfirmReplace(HWND owner, const std::string& title, const std::string& fileName);
// Replaces the question with a function for tests: it gets the file name and answers.
void SetConfirmReplaceSeam(std::function<bool(const std::string& fileName)> seam);

// The font dialog exists on the window; no command opens it.
class TFontDialog : public TObject {
public:
    int MinFontSize = 0;
    int MaxFontSize = 0;
};

// The image inside a scroll box: it holds its own copy of a picture and, with AutoSize, takes the
// picture's size; the scroll box draws it one pixel per pixel.
class TImage : public TObject {
public:
    bool AutoSize = true;
    bool Stretch = true;
    int Left = 0, Top = 0, Width = 90, Height = 200;

    TPicture& Picture() { return FPicture; }
    // Holds a copy of bitmap (later changes to it do not show until it is assigned again).
    void Assign(const TBitmap& bitmap);
    const TBitmap* Bitmap() const;
    std::function<void()> OnChange;

private:
    TPicture FPicture;
};

// A window that fills its parent's client area below the dock and scrolls its image when the
// image is larger than the visible area. It draws only what is visible.
class TScrollBox : public TWinControl {
public:
    void Create(HWND parent);
    TImage& Image() { return FImage; }
    // Places the scroll box at (x, y, width, height) in its parent, in device pixels.
    void Place(int x, int y, int width, int height);
    // Fit: a picture larger than the view is shown whole, scaled down with an average of the
    // pixels each shown pixel covers; the image's bitmap is not changed. The scaled copy is made
    // at once for a new picture and when fit is turned on; when the view changes size it is made
    // again only once the sizing ends (SizingEnded) or pauses for kFitPauseMs, and meanwhile the
    // last copy is drawn stretched to the new size. It is never made twice for one size.
    void SetFit(bool fit);
    bool Fit() const { return FFit; }
    // The scaled copy drawn while fitted (null when the picture is drawn as it is); while sizing,
    // the copy of an earlier size.
    const TBitmap* FittedBitmap() const { return FFitted ? &*FFitted : nullptr; }
    // The window's sizing by its frame ended (WM_EXITSIZEMOVE of the top-level window).
    void SizingEnded();
    // How often a scaled copy has been made from the picture.
    int FitScalings() const { return FFitScalings; }
    // How long the view's size must stay the same before the copy is made for it.
    static constexpr UINT kFitPauseMs = 150;
    int ScrollX() const { return FScrollX; }
    int ScrollY() const { return FScrollY; }
    void ScrollTo(int x, int y);

protected:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ContentChanged();
    // Sets the scroll bars for the view's size. A fitted copy is made for that size at once when
    // scaleNow is true or there is none yet, else when the size has stayed for kFitPauseMs.
    void UpdateScrollBars(bool scaleNow);
    void Paint();
    void OnScroll(int bar, WORD request);
    // The bitmap to draw: the image's, or its fitted copy.
    const TBitmap* Shown() const;
    // The size the picture is shown at while fitted to the client area as it is now; none when
    // it is drawn as it is.
    std::optional<SIZE> FitSize() const;
    // Makes the fitted copy for the client area as it is now, unless it has that size already.
    void UpdateFitted();
    int ContentWidth() const;
    int ContentHeight() const;

    TImage FImage;
    bool FFit = false;
    std::optional<TBitmap> FFitted;
    int FFitScalings = 0;
    bool FSettlingBars = false;  // inside UpdateScrollBars, whose bars send WM_SIZE
    int FScrollX = 0, FScrollY = 0;
    int FWheelRemainder = 0;
};

class TToolbarButton97 : public TObject {
public:
    std::string Caption;
    TNotifyEvent OnClick;
    TPopupMenu* DropdownMenu = nullptr;
    int Left = 0, Top = 0, Width = 90, Height = 24;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool enabled);
    // Runs OnClick as pressing the button does, when the button is enabled.
    void Click();

private:
    friend class TToolbar97;
    bool FEnabled = true;
    HWND FToolbar = nullptr;
    int FCommand = 0;
};

// A toolbar of text buttons; a button with a drop-down menu shows an arrow and opens its menu
// under itself when pressed.
class TToolbar97 : public TObject {
public:
    std::string Caption;
    TToolbarButton97& AddButton(std::string caption, int left, int top, int width, int height);
    void Create(HWND dock, TForm& form);
    void Rescale(UINT dpi);
    // Handles the toolbar's notifications; true when the message was its own.
    bool Notify(const NMHDR& header, LRESULT& result);
    HWND Handle() const { return FHandle; }
    const std::vector<std::unique_ptr<TToolbarButton97>>& Buttons() const { return FButtons; }

private:
    HWND FHandle = nullptr;
    std::vector<std::unique_ptr<TToolbarButton97>> FButtons;
};

// The dock along the top edge that carries the toolbar; right-clicking it opens its PopupMenu.
class TDock97 : public TWinControl {
public:
    TPopupMenu* PopupMenu = nullptr;
    int DesignHeight = 28;
    void Create(HWND parent, TForm& form);
    TToolbar97& Toolbar() { return FToolbar; }
    int HeightForDpi(UINT dpi) const { return ScaleForDpi(DesignHeight, dpi); }

protected:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    TForm* FForm = nullptr;
    TToolbar97 FToolbar;
};

// A status line along the bottom edge of a window, with one text.
class TStatusBar : public TObject {
public:
    void Create(HWND parent);
    HWND Handle() const { return FHandle; }
    void SetText(const std::string& text);
    const std::string& Text() const { return FText; }
    // Its height in device pixels (0 before it is created).
    int Height() const;

private:
    HWND FHandle = nullptr;
    std::string FText;
};

// Puts a picture on the clipboard as a device-independent bitmap (CF_DIB), replacing what was
// there; raises Exception when the clipboard cannot be had or the memory for it cannot.
void CopyBitmapToClipboard(HWND owner, const TBitmap& bitmap);

// A picture on the clipboard: the name of a file copied in a file manager (CF_HDROP, the first
// one), else the bytes of a PNG ("PNG", as browsers put one there), else a bitmap file made of a
// device-independent bitmap (CF_DIBV5, else CF_DIB). All empty when there is none, or the
// clipboard cannot be had.
struct TPastedPicture {
    std::string FileName;
    std::vector<uint8_t> Png;
    std::vector<uint8_t> BitmapFile;
};
TPastedPicture PictureFromClipboard(HWND owner);

// The bitmap scaled down to width × height (each at most the bitmap's own), every pixel the
// average of the source pixels it covers.
TBitmap ScaleDownAveraged(const TBitmap& bitmap, int width, int height);

// The wait cursor for the span of a command that takes a while: shown when made, and the cursor
// that was there before put back when destroyed, whether the command completed or raised.
class TWaitCursor {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;

private:
    HCURSOR FPrevious;
};

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// A top-level window. Its close action defaults to hiding, which for the main window ends the
// application.
class TForm : public TWinControl {
public:
    ~TForm() override;
    std::string Caption;
    std::function<void(TObject* sender, TCloseAction& action)> OnClose;
    // A file dropped on the window (Explorer drag and drop).
    std::function<void(const std::string& fileName)> OnDropFile;

    void Show();
    void Close();
    // A command number for a menu item or button, which WM_COMMAND then runs.
    UINT RegisterCommand(std::function<void()> run);
    void RunCommand(UINT command);
    // Keyboard shortcuts: key (virtual-key code) with modifiers (FCONTROL, FSHIFT, FALT).
    void AddShortcut(BYTE modifiers, WORD key, std::function<void()> run);
    bool TranslateShortcut(MSG& message);
    UINT Dpi() const { return DpiOf(FHandle); }
    HFONT Font() const { return FFont.Get(); }
    HACCEL Accelerators() const { return FAccelerators.Get(); }
    int Scale(int designPixels) const { return ScaleForDpi(designPixels, Dpi()); }

protected:
    // Creates the window: outer bounds in design pixels, scaled to the DPI of the monitor it opens on.
    void CreateForm(int left, int top, int width, int height);
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Lays the children out in the client area (device pixels).
    virtual void Realign(int clientWidth, int clientHeight) = 0;
    virtual void DpiChanged(UINT dpi) = 0;
    virtual bool Notify(const NMHDR& header, LRESULT& result);

private:
    std::map<UINT, std::function<void()>> FCommands;
    TAcceleratorTable FAccelerators;
    std::vector<ACCEL> FShortcuts;
    TFontHandle FFont;
    bool FDestroying = false;  // the derived parts are gone: only WM_DESTROY is handled
};

class TApplication {
public:
    void Initialize();
    const std::string& Title() const { return FTitle; }
    void SetTitle(std::string title) { FTitle = std::move(title); }

    // Creates a form of class T, stores it in reference and makes the first one the main form.
    template <class T>
    void CreateForm(T*& reference) {
        auto form = std::make_unique<T>();
        reference = form.get();
        if (!FMainForm) FMainForm = form.get();
        FForms.push_back(std::move(form));
    }
    TForm* MainForm() const { return FMainForm; }
    // Shows the main form and runs the message loop until the application is told to end.
    void Run();
    void Terminate();
    // Handles messages waiting in the queue, then returns.
    void ProcessMessages();
    // The exception display: a modal message box with the title as caption, an error icon and OK.
    void ShowException(const std::exception& e);
    // Runs an event handler; an exception leaving it goes to the exception display.
    void Guard(const std::function<void()>& handler) noexcept;
    // Runs the program's start-up and message loop: an exception of the Exception family or
    // std::bad_alloc ends it and is shown with the exception display; others pass on. Returns
    // the program's exit code, 0 either way.
    int RunProgram(const std::function<void()>& body);
    // Replaces the message box for tests: it receives the text that would be shown.
    void SetExceptionSeam(std::function<void(const std::string& text)> seam) { FExceptionSeam = std::move(seam); }
    // Destroys every form (in tests, between cases; at the end of a run).
    void DestroyForms();

private:
    std::string FTitle;
    TForm* FMainForm = nullptr;
    std::vector<std::unique_ptr<TForm>> FForms;
    std::function<void(const std::string&)> FExceptionSeam;
    bool FTerminated = false;
};

extern TApplication Application;

}  // namespace velmira
