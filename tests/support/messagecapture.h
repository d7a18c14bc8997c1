#ifndef ZEL_MESSAGECAPTURE_H
#define ZEL_MESSAGECAPTURE_H

#include <QMutex>
#include <QStringList>

// Records every Qt message (the library's trace lines switched on) while it
// lives, from any thread.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    QStringList messages() const;
    // The messages of one logging category alone.
    QStringList messagesOf(const QString& category) const;
    QString joined() const { return messages().join(QLatin1Char('\n')); }
    bool contains(const QString& text) const { return joined().contains(text); }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable QMutex m_mutex;
    QStringList m_messages;
    QStringList m_categories;
    QtMessageHandler m_previous;
};

#endif // ZEL_MESSAGECAPTURE_H
