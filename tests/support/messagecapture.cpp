#include "messagecapture.h"

#include <QLoggingCategory>

namespace {
MessageCapture* activeCapture = nullptr;
}

MessageCapture::MessageCapture()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=true"));
    activeCapture = this;
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
    activeCapture = nullptr;
    QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=false"));
}

QStringList MessageCapture::messages() const
{
    QMutexLocker lock(&m_mutex);
    return m_messages;
}

void MessageCapture::handler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (!activeCapture)
        return;
    QMutexLocker lock(&activeCapture->m_mutex);
    activeCapture->m_messages.append(message);
}
