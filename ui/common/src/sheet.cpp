/*
 * Wraps a loaded window's content in a window-modal dialog in which every button with a nonzero
 * tag ends the dialog, using that tag as the return code. Begin stores the end callback and opens
 * the dialog. done passes the code to the callback once, then schedules the dialog's deletion.
 */
#include <QAbstractButton>
#include <QVBoxLayout>

#include "telvaro/ui/common/kit.h"

namespace telvaro::ui {

NSheet::NSheet(QWidget* content, QWidget* window) : QDialog(window), content_(content) {
    setWindowModality(Qt::WindowModal);
    // done() frees the sheet with deleteLater after the callback has run, so a close must not
    // delete it first.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_ != nullptr) {
        content_->setParent(this);
        layout->addWidget(content_);
        setWindowTitle(content_->windowTitle());
        for (QAbstractButton* b : content_->findChildren<QAbstractButton*>()) {
            if (Tag(b) == 0) continue;
            connect(b, &QAbstractButton::clicked, this, [this, b] { ButtonPressed(b); });
        }
    }
}

NSheet* NSheet::Load(const QString& name, QWidget* window) {
    QWidget* content = LoadWindow(name);
    return content != nullptr ? new NSheet(content, window) : nullptr;
}

void NSheet::Begin(std::function<void(int)> end) {
    end_ = std::move(end);
    open();
}

void NSheet::ButtonPressed(QAbstractButton* sender) {
    done(Tag(sender));
}

void NSheet::done(int returnCode) {
    QDialog::done(returnCode);
    // Once only: a second done() (a double click) finds the callback gone.
    auto end = std::move(end_);
    end_ = nullptr;
    if (end) end(returnCode);
    deleteLater();
}

}  // namespace telvaro::ui
