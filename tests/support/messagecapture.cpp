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

QStringList MessageCapture::messagesOf(const QString& category) const
{
    QMutexLocker lock(&m_mutex);
    QStringList found;
    for (int i = 0; i < m_messages.size(); ++i) {
        if (m_categories.at(i) == category)
            found << m_messages.at(i);
    }
    return found;
}

void MessageCapture::handler(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (!activeCapture)
        return;
    QMutexLocker lock(&activeCapture->m_mutex);
    activeCapture->m_messages.append(message);
    activeCapture->m_categories.append(QString::fromLatin1(context.category));
}
