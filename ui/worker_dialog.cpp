// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/worker_dialog.h"

#include <QKeyEvent>
#include <QPushButton>

namespace tessaly::ui {

CWorkerDialog::CWorkerDialog(QWidget* parent)
    // A caption bar and a modal frame, no system menu and so no close box.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint) {
    m_cancel = new QPushButton(tr("Cancel"), this);
    // Enter must not press Cancel: only a deliberate press stops the work.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &CWorkerDialog::OnCancelButton);
}

void CWorkerDialog::Arm() {
    m_cancelled = false;
    m_closePosted = false;
    m_cancel->setEnabled(true);
    m_cancel->setFocus();
}

void CWorkerDialog::OnCancelButton() {
    m_cancelled = true;
    m_cancel->setEnabled(false);
}

void CWorkerDialog::PostClose() {
    QMetaObject::invokeMethod(this, &CWorkerDialog::OnWorkerClose, Qt::QueuedConnection);
}

void CWorkerDialog::OnWorkerClose() {
    m_closePosted = true;
    done(QDialog::Rejected);
}

void CWorkerDialog::reject() {
    if (!m_closePosted) {
        if (m_cancel->isEnabled()) OnCancelButton();
        return;
    }
    QDialog::reject();
}

void CWorkerDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace tessaly::ui
