// The Numbers window: the user's own numbers, one row per account with its server and whether it
// is registered, to read out or copy.
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QShortcut>
#include <QTableWidget>

#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;

namespace {

// Tags inside the loaded Numbers window, separate from the main window's tags.
constexpr int kTagTable = 1;
constexpr int kTagCopy = 2;

// What the engine knows of the account with this server and user.
QString RegistrationText(const QVariantMap& account) {
    // A disabled account is reported as disabled before the engine is asked.
    if (account.value("Enabled").toString() == QLatin1String("N")) return Localized("NumDisabled");
    const QByteArray user = account.value("UserId").toString().toUtf8();
    // The account is found by its Route and UserId. A negative id and an account not found both
    // read as not registered.
    const int id = sip_account_find_by_domain(account.value("Route").toString().toStdString(),
                                              SIP_ACCOUNT_BY_ID, user.constData(), false);
    const std::optional<sip_account> identity =
        id < 0 ? std::nullopt : sip_account_find(id, SIP_ACCOUNT_BY_ID);
    if (!identity) return Localized("NumNotRegistered");
    switch (identity->state) {
        case REGISTRATION_REGISTERED:
            return Localized("NumRegistered");
        case REGISTRATION_FAILED:
            return Localized("NumFailed");
        // REGISTRATION_NONE is shown as still registering.
        case REGISTRATION_NONE:
            return Localized("NumRegistering");
        default:
            return Localized("NumNotRegistered");
    }
}

}  // namespace

void NMainWnd::ShowNumbers() {
    // The window is loaded and wired once and kept in iNumbers. If loading fails nothing is kept,
    // so the next call tries again.
    if (!iNumbers) {
        iNumbers = kit::LoadWindow(QStringLiteral("Numbers"));
        if (!iNumbers) return;
        iNumbers->setWindowTitle(Localized("NumTitle"));
        iNumbers->setWindowIcon(kit::Image(QStringLiteral("telvaro")));
        if (auto* table = kit::ViewWithTag<QTableWidget>(iNumbers, kTagTable)) {
            table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
            table->horizontalHeader()->setStretchLastSection(true);
        }
        if (auto* copy = kit::ViewWithTag<QAbstractButton>(iNumbers, kTagCopy))
            connect(copy, &QAbstractButton::clicked, this, &NMainWnd::CopyNumbers);
        // Copy in this window copies table rows rather than the main display.
        connect(new QShortcut(QKeySequence::Copy, iNumbers), &QShortcut::activated, this,
                &NMainWnd::CopyNumbers);
    }
    // The table is refilled on every showing, so the registration states are current when the
    // window opens.
    FillNumbers();
    kit::Present(iNumbers);
}

void NMainWnd::FillNumbers() {
    auto* table = iNumbers ? kit::ViewWithTag<QTableWidget>(iNumbers, kTagTable) : nullptr;
    if (!table) return;
    const QVariantList accounts = prefs_.SIPArray();
    // Rows follow the account list: extra rows from an earlier fill are removed, and existing
    // items are reused with new text.
    table->setRowCount(static_cast<int>(accounts.size()));
    int row = 0;
    for (const QVariant& v : accounts) {
        const QVariantMap a = v.toMap();
        // Columns: user, route, registration text.
        const QString texts[] = {a.value("UserId").toString(), a.value("Route").toString(),
                                 RegistrationText(a)};
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* item = table->item(row, column);
            if (!item) table->setItem(row, column, item = new QTableWidgetItem);
            item->setText(texts[column]);
        }
        ++row;
    }
}

void NMainWnd::CopyNumbers() {
    auto* table = iNumbers ? kit::ViewWithTag<QTableWidget>(iNumbers, kTagTable) : nullptr;
    if (!table) return;
    // The selected rows, or every row when none is selected; one line each, tab-separated.
    const bool any = !table->selectionModel()->selectedRows().isEmpty();
    QStringList lines;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (any && !table->selectionModel()->isRowSelected(row)) continue;
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column)
            cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
        lines << cells.join(u'\t');
    }
    // An empty table leaves the clipboard untouched.
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join(u'\n') + u'\n');
}
