/*
 * Captures by replacing Qt's process-wide message handler and category filter, and puts the
 * previous ones back on destruction. The handler is static and gets no object, so activeCapture
 * leads it to the instance. One slot means one live capture at a time.
 */
#include "messagecapture.h"

#include <QLoggingCategory>

namespace {
MessageCapture* activeCapture = nullptr;
QLoggingCategory::CategoryFilter previousFilter = nullptr;

// Rules from QT_LOGGING_RULES (which CTest sets for every test) outrank
// setFilterRules(); a filter has the last word, so the trace is on for sure.
void enableLibraryTrace(QLoggingCategory* category)
{
    if (previousFilter)
        previousFilter(category);
    if (qstrcmp(category->categoryName(), "zelapi") == 0)
        category->setEnabled(QtDebugMsg, true);
}
} // namespace

MessageCapture::MessageCapture()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=true"));
    previousFilter = QLoggingCategory::installFilter(&enableLibraryTrace);
    // Set before the handler goes in, since another thread may log at once and a null pointer
    // drops the message.
    activeCapture = this;
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
    activeCapture = nullptr;
    QLoggingCategory::installFilter(previousFilter);
    previousFilter = nullptr;
    QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=false"));
}

QStringList MessageCapture::messages() const
{
    // The copy is made under the lock while handler() may append.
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
