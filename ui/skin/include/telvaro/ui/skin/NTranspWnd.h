// The borderless main and about windows: shaped by their picture's alpha, dragged by any point of
// the picture, with close and minimise buttons that light up under the pointer. Keys typed into
// the window go to its delegate's keypad logic, a click on the status area to its status line.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>

class NAnimButton;

// What the window controller implements to hear the window.
class NTranspWndDelegate {
  public:
    virtual ~NTranspWndDelegate() = default;
    virtual void KeyPressed(char16_t c) = 0;
    virtual void FuncKeyPressed(char16_t key) = 0;
    virtual void StatusUpClicked() = 0;
};

class NTranspWnd : public QWidget {
    Q_OBJECT
  public:
    explicit NTranspWnd(QWidget* parent = nullptr);
    ~NTranspWnd() override;

    // The window's content (a loaded form, laid out by position); the window takes its size and
    // ownership. A content without an NTranspView gets one behind everything else.
    void SetContentView(QWidget* content);
    QWidget* ContentView() const { return content_; }
    // Resizes window and content together (a skin gives the size).
    void SetContentSize(QSize size);

    void SetDelegate(NTranspWndDelegate* delegate) { delegate_ = delegate; }
    // Where a mouse release counts as a click on the status line, in window coordinates.
    void SetStatusRect(const QRect& rect) { iStatusRect = rect; }
    QRect StatusRect() const { return iStatusRect; }
    void SetTag(float tag) { iTag = tag; }
    float Tag() const { return iTag; }

    // Rebuilds the hover pictures of the close (99) and minimise (98) buttons from their current
    // places and the current skin (unless neither changed since), then shows, raises and
    // activates the window.
    void makeKeyAndOrderFront();
    // Moves a window about to be shown inside its screen's free area, top first.
    void KeepOnScreen();
    void RemoveBtnsData();
    // The minimise button: back to its off picture, then the window is minimised.
    void Miniaturize();

    // Shapes the window by the alpha of its picture view; called whenever that picture changes.
    void UpdateMask();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct BtnData {
        QPointer<QWidget> button;
        QPixmap off, over, on;
    };
    void Track(BtnData& data);
    NAnimButton* LineButtonAt(QPoint inWindow) const;

    QPointer<QWidget> content_;
    NTranspWndDelegate* delegate_ = nullptr;
    QPoint iInitialLocation;
    QRect iStatusRect;
    std::optional<BtnData> iCloseBtnData;
    std::optional<BtnData> iMinBtnData;
    // The skin generation the button pictures were read for.
    int btnGeneration_ = 0;
    float iTag = 0;
    QPointer<NAnimButton> pressedLine_;
    bool dragging_ = false;
};
