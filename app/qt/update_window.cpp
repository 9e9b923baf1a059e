/*
 * Shows the update dialog in Qt and passes its events to the attached CUpdateDlg. The setters and
 * the two dialogs hand their work to m_Gate, which posts it to m_Tasks when it must cross threads;
 * a notifier on the queue's descriptor then runs it on the window's thread. Device events come in
 * through a second notifier. Closing has a fixed order: the gate begins to close first, which
 * releases a waiting worker, and only then is the logic told to end.
 */
#include "app/qt/update_window.h"

#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>

#include <algorithm>

#include "app/update_dlg.h"
#include "resources/dialog_layout.h"

// The icon lives in a static library: make sure its resource is linked in.
static void InitVeltraResources()
{
    // Qt's macro declares a function at global scope and must not be used inside a namespace,
    // hence this separate function outside the one below.
    Q_INIT_RESOURCE(resources);
}

namespace {

// The dialog font (DIALOG_FONT_POINTS): a Song-style CJK font where one is installed, else the
// first CJK-capable sans font, else the system default.
QFont DialogFont()
{
    QFont font;
    // Qt tries the families in this order; the default family comes last so that a machine without
    // the CJK fonts still gets its usual one.
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("NSimSun"), QStringLiteral("Noto Serif CJK SC"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Droid Sans Fallback"), font.family()});
    font.setPointSize(DIALOG_FONT_POINTS);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// Dialog units of a font: 1 horizontal unit is a quarter of the average
// character width (measured over the 52 Latin letters), 1 vertical unit an
// eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int alphabet =
            metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        // Halves the width per letter pair and rounds up: an alphabet 390 pixels wide gives 390 /
        // 26 = 15, and (15 + 1) / 2 = 8 for an average of 7.5. The lower bound of 1 keeps controls
        // from shrinking to nothing with a font that reports no width.
        m_BaseX = std::max(1, (alphabet / 26 + 1) / 2);
        m_BaseY = std::max(1, metrics.height());
    }
    int X(int units) const { return Scale(units, m_BaseX, 4); }
    int Y(int units) const { return Scale(units, m_BaseY, 8); }
    QRect Rect(const DialogUnitRect& r) const { return QRect(X(r.x), Y(r.y), X(r.width), Y(r.height)); }

private:
    // units * base / divisor, rounded to the nearest pixel.
    static int Scale(int units, int base, int divisor) { return (units * base * 2 + divisor) / (divisor * 2); }

    int m_BaseX = 1;
    int m_BaseY = 1;
};

// Texts use CR LF line breaks; Qt breaks lines at LF alone.
QString DisplayText(const std::string& text)
{
    QString display = QString::fromStdString(text);
    display.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return display;
}

} // namespace

// Rewrites a Windows filter of label and pattern pairs as a Qt one. "Package
// (*.bin)|*.bin|All|*.*||" becomes "Package (*.bin);;All (*.*)".
QString ToQtFileFilter(const std::string& filter)
{
    const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
    QStringList entries;
    // Steps by pairs, so a last label without a pattern is left out.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& label = parts[i];
        const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')).simplified();
        if (label.isEmpty() && pattern.isEmpty())
            break; // "||" ends the list
        if (pattern.isEmpty())
            continue;
        const QString bracketed = QLatin1Char('(') + pattern + QLatin1Char(')');
        // A label that already ends in its pattern is kept as it is; adding the brackets again
        // would show them twice.
        if (label.endsWith(bracketed))
            entries << label;
        else if (label.isEmpty())
            entries << bracketed;
        else
            entries << label + QLatin1Char(' ') + bracketed;
    }
    return entries.join(QStringLiteral(";;"));
}

// The gate gets a way to post and not the queue itself. The notifier is connected last, once the
// controls that the tasks touch exist.
QtUpdateWindow::QtUpdateWindow(QWidget* parent)
    : QDialog(parent), m_Gate([this](std::function<void()> task) { m_Tasks.Post(std::move(task)); })
{
    InitVeltraResources();
    BuildControls();
    m_TaskNotifier = new QSocketNotifier(m_Tasks.Fd(), QSocketNotifier::Read, this);
    connect(m_TaskNotifier, &QSocketNotifier::activated, this, [this] { m_Tasks.RunPending(); });
}

QtUpdateWindow::~QtUpdateWindow()
{
    // A worker still waiting on a window call must not wait for a window that is gone.
    m_Gate.BeginClose();
    // The notifier goes before the queue whose descriptor it watches.
    delete m_TaskNotifier;
    // Cleared because the base class and the remaining members are still to be destroyed, and
    // nothing should find the old pointer.
    m_TaskNotifier = nullptr;
}

void QtUpdateWindow::BuildControls()
{
    // A fixed frame with a caption and a close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setSizeGripEnabled(false);
    // Must come before the dialog units are measured below, as they are taken from the window's
    // own font.
    setFont(DialogFont());
    setWindowIcon(QIcon(QStringLiteral(":/icons/app_icon.png")));
    setWindowTitle(QStringLiteral("s"));

    const DialogUnits du(font());

    // The object names let a control be found by name, whatever text it shows. Positions are fixed
    // pixels computed from dialog units, with no layout to move them.
    m_Progress = new QProgressBar(this);
    m_Progress->setObjectName(QStringLiteral("IDC_PROGRESS"));
    m_Progress->setRange(0, 100);
    m_Progress->setValue(0);
    m_Progress->setTextVisible(false);
    m_Progress->setGeometry(du.Rect(PROGRESS_DU));

    m_UsbUpdate = new QPushButton(QStringLiteral("USB_Update"), this);
    m_UsbUpdate->setObjectName(QStringLiteral("IDC_USB_UPDATE"));
    m_UsbUpdate->setAutoDefault(true);
    m_UsbUpdate->setGeometry(du.Rect(USB_UPDATE_DU));
    connect(m_UsbUpdate, &QPushButton::clicked, this, &QtUpdateWindow::OnUsbUpdateClicked);

    m_DoneText = new QLabel(QStringLiteral("Firmware upgraded!"), this);
    m_DoneText->setObjectName(QStringLiteral("IDC_DONE_TEXT"));
    m_DoneText->setTextFormat(Qt::PlainText);
    m_DoneText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_DoneText->setWordWrap(true);
    m_DoneText->setGeometry(du.Rect(DONE_TEXT_DU));

    m_InfoText = new QLabel(QString::fromUtf8("静态"), this);
    m_InfoText->setObjectName(QStringLiteral("IDC_INFO_TEXT"));
    m_InfoText->setTextFormat(Qt::PlainText);
    m_InfoText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_InfoText->setWordWrap(true);
    m_InfoText->setGeometry(du.Rect(INFO_TEXT_DU));

    setFixedSize(du.X(DIALOG_SIZE_DU.width), du.Y(DIALOG_SIZE_DU.height));
}

void QtUpdateWindow::Attach(CUpdateDlg* dlg)
{
    // The window does not own the logic. Until this is called the pointer may be null, so the
    // click handler and done() test it.
    m_Dlg = dlg;
}

// Qt brings OK, Escape and the close box of a visible dialog here, which makes it the one place to
// end the logic.
void QtUpdateWindow::done(int result)
{
    if (!m_Ending) {
        // Set before the calls below, so that a nested done() does not close the logic a second
        // time.
        m_Ending = true;
        // First release a worker that waits on this thread, then let it end.
        m_Gate.BeginClose();
        if (m_Dlg)
            m_Dlg->Close();
    }
    QDialog::done(result);
}

void QtUpdateWindow::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad's Enter carries the keypad modifier even when pressed alone, so it counts as
    // plain. Enter with Shift or Ctrl goes to the base class.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        // The focused button takes Enter itself; Enter anywhere else ends the
        // dialog with OK, although the dialog has no OK button.
        if (m_UsbUpdate->hasFocus() && m_UsbUpdate->isEnabled())
            m_UsbUpdate->click();
        else
            accept();
        // Returns without the base class, which would click the auto-default button even when the
        // focus is elsewhere.
        return;
    }
    QDialog::keyPressEvent(event);
}

void QtUpdateWindow::OnUsbUpdateClicked()
{
    // A click that arrives while the window is closing is dropped, so no new update starts then.
    if (m_Dlg && !m_Gate.Closing())
        m_Dlg->OnUsbUpdateClicked();
}

void QtUpdateWindow::OnDeviceEventsReady()
{
    // (The source's descriptor stays readable until it is drained.)
    DeliverWaitingDeviceEvents(m_EventSource, m_Dlg, m_Gate);
}

void QtUpdateWindow::SetTitle(const std::string& title)
{
    m_Gate.Call([this, title] { setWindowTitle(QString::fromStdString(title)); });
}

void QtUpdateWindow::SetProgressRange(int low, int high)
{
    m_Gate.Call([this, low, high] { m_Progress->setRange(low, high); });
}

// The upper limit is applied while the value is still unsigned: 4294967295 becomes 100 with the
// range 0 to 100, whereas casting it first would give a negative number.
void QtUpdateWindow::SetProgress(uint32_t percent)
{
    m_Gate.Call([this, percent] {
        // The bar shows a position past its range as its end.
        const int value = static_cast<int>(std::min<uint32_t>(percent, static_cast<uint32_t>(m_Progress->maximum())));
        m_Progress->setValue(std::max(value, m_Progress->minimum()));
    });
}

void QtUpdateWindow::EnableUpdateButton(bool enable)
{
    m_Gate.Call([this, enable] { m_UsbUpdate->setEnabled(enable); });
}

void QtUpdateWindow::SetUpdateButtonText(const std::string& text)
{
    m_Gate.Call([this, text] { m_UsbUpdate->setText(DisplayText(text)); });
}

void QtUpdateWindow::ShowDoneText(bool show)
{
    m_Gate.Call([this, show] { m_DoneText->setVisible(show); });
}

void QtUpdateWindow::SetDoneText(const std::string& text)
{
    m_Gate.Call([this, text] { m_DoneText->setText(DisplayText(text)); });
}

void QtUpdateWindow::SetInfoText(const std::string& text)
{
    m_Gate.Call([this, text] { m_InfoText->setText(DisplayText(text)); });
}

// Blocks the caller until the user has answered, also when the caller is a worker. The texts are
// captured by value, so the task holds its own copies.
MessageAnswer QtUpdateWindow::ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons)
{
    return m_Gate.Call<MessageAnswer>(
        [this, text, caption, buttons] {
            // Tested on the window's thread, because closing may have begun after the call was
            // made; a box opened then would hold up the end.
            if (m_Gate.Closing())
                return MessageAnswer::Cancel;
            // A hook, when set, answers in place of the box, so no modal loop runs.
            if (messageHook)
                return messageHook(text, caption, buttons);
            const bool withCancel = buttons == MessageButtons::OkCancel;
            QMessageBox box(QMessageBox::NoIcon, DisplayText(caption), DisplayText(text),
                            withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, this);
            box.setTextFormat(Qt::PlainText);
            box.setDefaultButton(QMessageBox::Ok);
            box.setEscapeButton(withCancel ? QMessageBox::Cancel : QMessageBox::Ok);
            const int answer = box.exec();
            // With a single button every way of leaving the box counts as Ok; with two, anything
            // but Ok is Cancel.
            return !withCancel || answer == QMessageBox::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
        },
        MessageAnswer::Cancel);
}

// Gives the chosen path as bytes in the file system's encoding, or nullopt when the user cancels
// or the window is closing. A hook gets the filter already in Qt's form.
std::optional<std::string> QtUpdateWindow::ChoosePackageFile(const std::string& filter,
                                                             const std::string& initialFolder)
{
    using Result = std::optional<std::string>;
    return m_Gate.Call<Result>(
        [this, filter, initialFolder]() -> Result {
            if (m_Gate.Closing())
                return std::nullopt;
            const QString qtFilter = ToQtFileFilter(filter);
            if (fileHook)
                return fileHook(qtFilter.toStdString(), initialFolder);
            const QString path = QFileDialog::getOpenFileName(
                this, QString(), QFile::decodeName(QByteArray::fromStdString(initialFolder)), qtFilter);
            if (path.isEmpty())
                return std::nullopt;
            return QFile::encodeName(path).toStdString();
        },
        Result{});
}

void QtUpdateWindow::PostToWindowThread(std::function<void()> task)
{
    // Goes straight to the queue without the gate, so the caller does not wait for the task.
    m_Tasks.Post(std::move(task));
}

// Replaces the watched source; null ends the watching. The source is borrowed, so it must stay
// alive until it is replaced here or the window is gone.
void QtUpdateWindow::WatchDeviceEvents(DeviceEventSource* source)
{
    m_Gate.Call([this, source] {
        if (m_Notifier) {
            // Disabled at once so that it cannot fire for the old source, but deleted later, since
            // this call may come from within the notifier's own signal.
            m_Notifier->setEnabled(false);
            m_Notifier->deleteLater();
            m_Notifier = nullptr;
        }
        m_EventSource = source;
        if (!source || source->Fd() < 0)
            return;
        m_Notifier = new QSocketNotifier(source->Fd(), QSocketNotifier::Read, this);
        connect(m_Notifier, &QSocketNotifier::activated, this, &QtUpdateWindow::OnDeviceEventsReady);
    });
}
