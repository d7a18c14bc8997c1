#include "zeljsonorder_p.h"

namespace ZelNameSpace {
namespace Internal {

namespace {

// A forward reader over a JSON text. It follows only the members named by
// the path, so its recursion is as deep as the path; every other value is
// skipped without recursion, however deeply it nests.
class JsonOrderScanner
{
public:
    explicit JsonOrderScanner(const QString& text)
        : m_text(text)
    {
    }

    // The value at the reader's position; the order of the object at
    // path[depth...], with the names of each member's own member `inner`.
    JsonMemberOrder orderAt(const QStringList& path, int depth, const QString& inner)
    {
        skipWhitespace();
        if (!take(QLatin1Char('{'))) {
            skipValue();
            return JsonMemberOrder();
        }
        JsonMemberOrder order;
        skipWhitespace();
        if (take(QLatin1Char('}')))
            return order;
        for (;;) {
            QString name;
            skipWhitespace();
            if (!readString(name))
                return fail();
            skipWhitespace();
            if (!take(QLatin1Char(':')))
                return fail();
            if (depth == path.size()) {
                if (!order.innerNames.contains(name))
                    order.names.append(name);
                QStringList innerNames;
                if (inner.isEmpty())
                    skipValue();
                else
                    innerNames = orderAt(QStringList(inner), 0, QString()).names;
                // A later value of the same name replaces the earlier one whole.
                order.innerNames.insert(name, innerNames);
            } else if (name == path.at(depth)) {
                order = orderAt(path, depth + 1, inner);
            } else {
                skipValue();
            }
            if (m_failed)
                return fail();
            skipWhitespace();
            if (take(QLatin1Char('}')))
                return order;
            if (!take(QLatin1Char(',')))
                return fail();
        }
    }

private:
    JsonMemberOrder fail()
    {
        m_failed = true;
        m_pos = m_text.size();
        return JsonMemberOrder();
    }

    bool atEnd() const { return m_pos >= m_text.size(); }

    bool take(QChar c)
    {
        if (atEnd() || m_text.at(m_pos) != c)
            return false;
        ++m_pos;
        return true;
    }

    void skipWhitespace()
    {
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos);
            if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n')
                && c != QLatin1Char('\r'))
                return;
            ++m_pos;
        }
    }

    static int hexValue(QChar c)
    {
        const ushort u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    }

    static QChar escaped(QChar letter)
    {
        switch (letter.unicode()) {
        case 'b':
            return QLatin1Char('\b');
        case 'f':
            return QLatin1Char('\f');
        case 'n':
            return QLatin1Char('\n');
        case 'r':
            return QLatin1Char('\r');
        case 't':
            return QLatin1Char('\t');
        default:
            return letter; // '"', '\\' and '/' stand for themselves
        }
    }

    // A string at the position, its escapes decoded as JSON.parse decodes them.
    bool readString(QString& out)
    {
        if (!take(QLatin1Char('"')))
            return false;
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos++);
            if (c == QLatin1Char('"'))
                return true;
            if (c != QLatin1Char('\\')) {
                out.append(c);
                continue;
            }
            if (atEnd())
                return false;
            const QChar letter = m_text.at(m_pos++);
            if (letter != QLatin1Char('u')) {
                out.append(escaped(letter));
                continue;
            }
            if (m_pos + 4 > m_text.size())
                return false;
            int code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexValue(m_text.at(m_pos++));
                if (digit < 0)
                    return false;
                code = code * 16 + digit;
            }
            out.append(QChar(ushort(code)));
        }
        return false;
    }

    void skipString()
    {
        ++m_pos; // the opening quote
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos++);
            if (c == QLatin1Char('\\'))
                ++m_pos;
            else if (c == QLatin1Char('"'))
                return;
        }
    }

    // Any value: a string, a scalar, or an object or array with all it holds.
    void skipValue()
    {
        skipWhitespace();
        int nesting = 0;
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos);
            if (c == QLatin1Char('"')) {
                skipString();
            } else if (c == QLatin1Char('{') || c == QLatin1Char('[')) {
                ++nesting;
                ++m_pos;
            } else if (c == QLatin1Char('}') || c == QLatin1Char(']')) {
                if (nesting == 0)
                    return;
                --nesting;
                ++m_pos;
            } else if (c == QLatin1Char(',') && nesting == 0) {
                return;
            } else {
                ++m_pos;
            }
            if (nesting == 0
                && (c == QLatin1Char('"') || c == QLatin1Char('}') || c == QLatin1Char(']')))
                return;
        }
    }

    const QString& m_text;
    int m_pos = 0;
    bool m_failed = false;
};

} // namespace

JsonMemberOrder memberOrderInText(
    const QString& json, const QStringList& path, const QString& inner)
{
    JsonOrderScanner scanner(json);
    return scanner.orderAt(path, 0, inner);
}

} // namespace Internal
} // namespace ZelNameSpace
