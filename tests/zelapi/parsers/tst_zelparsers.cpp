/*
 * Feeds literal reply texts straight to the parsers of ZelNetworkAccessManager, without a server.
 * The two data-driven tests give each row a fresh client and compare what comes out with the row's
 * columns. The remaining tests run several parses on one client, because they are about what one
 * parse may leave behind for the next: values that stay usable, a changed engine, a pending error
 * or a second engine. ForcedTrace and MessageCapture together make the library's debug trace
 * visible to the test that counts its messages.
 */
#include "messagecapture.h"

#include <zelnetworkaccessmanager.h>

#include <QLoggingCategory>
#include <QTest>

using namespace ZelNameSpace::Internal;

using Targets = QList<QPair<QString, QString>>;

namespace {

// The test runner's QT_LOGGING_RULES outranks the filter rules MessageCapture
// sets; a category filter switches the library's trace on regardless.
class ForcedTrace
{
public:
    // installFilter() hands back the filter that was in force, which is kept for the destructor to
    // put back.
    ForcedTrace() { s_previous = QLoggingCategory::installFilter(&ForcedTrace::filter); }
    ~ForcedTrace() { QLoggingCategory::installFilter(s_previous); }
    // A copy would put the old filter back at its own end, while the first object still counts on
    // the trace being on.
    ForcedTrace(const ForcedTrace&) = delete;
    ForcedTrace& operator=(const ForcedTrace&) = delete;

private:
    // The previous filter runs first and settles the other categories. In the opposite order it
    // could switch "zelapi" off again.
    static void filter(QLoggingCategory* category)
    {
        if (s_previous)
            s_previous(category);
        if (qstrcmp(category->categoryName(), "zelapi") == 0)
            category->setEnabled(QtDebugMsg, true);
    }

    // Static because the filter is a plain function pointer with no object to read from. Only one
    // ForcedTrace may therefore live at a time: a nested one would store filter() as its own
    // predecessor, and filter() would call itself without end.
    static QLoggingCategory::CategoryFilter s_previous;
};

QLoggingCategory::CategoryFilter ForcedTrace::s_previous = nullptr;

// The right side of << cannot be a bare braced list, so the rows wrap theirs in this call. Each
// pair holds the title first and the query text second.
Targets targets(std::initializer_list<QPair<QString, QString>> pairs)
{
    return Targets(pairs);
}

} // namespace

class tst_ZelParsers : public QObject
{
    Q_OBJECT

private slots:
    void postFileReply_data();
    void postFileReply();
    void propertiesReply_data();
    void propertiesReply();
    void parseJsonValues();
    void replyTextIsNeverRun();
    void parseFailureTracesBacktrace();
    void oneEngineForEveryParse();
};

void tst_ZelParsers::postFileReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("projectId");
    QTest::addColumn<QString>("buildStatus");
    QTest::addColumn<QString>("log");

    QTest::addRow("numeric project id")
        << QStringLiteral(R"({"project": 4711, "results": [{"status": "queued", "log": "l1"}]})")
        << QStringLiteral("4711") << QStringLiteral("queued") << QStringLiteral("l1");
    // Inside the raw literal \n is a JSON escape of two characters, in the expected text it is a
    // real line feed, so the row also checks that escapes are decoded.
    QTest::addRow("text project id")
        << QStringLiteral(R"({"project": "p-1", "results": [{"status": "done", "log": "a\nb"}]})")
        << QStringLiteral("p-1") << QStringLiteral("done") << QStringLiteral("a\nb");
    QTest::addRow("empty results") << QStringLiteral(R"({"project": 1, "results": []})")
                                   << QStringLiteral("1") << QString() << QString();
    // This reply has no project, which has to give an empty id and not a word such as "undefined".
    QTest::addRow("only the first of several results")
        << QStringLiteral(R"({"results": [{"status": "first", "log": "one"},
                                          {"status": "second", "log": "two"}]})")
        << QString() << QStringLiteral("first") << QStringLiteral("one");
    // A null that is present becomes the word "null", unlike a missing member, which gives an
    // empty text.
    QTest::addRow("null and boolean values as keywords")
        << QStringLiteral(R"({"project": null, "results": [{"status": true, "log": 2.5}]})")
        << QStringLiteral("null") << QStringLiteral("true") << QStringLiteral("2.5");
    QTest::addRow("no members") << QStringLiteral("{}") << QString() << QString() << QString();
    // A text that fails to parse gives the same three empty strings as "{}", so the outputs alone
    // don't tell the two apart.
    QTest::addRow("not JSON") << QStringLiteral("<html>502 Bad Gateway</html>") << QString()
                              << QString() << QString();
    QTest::addRow("empty text") << QString() << QString() << QString() << QString();
}

void tst_ZelParsers::postFileReply()
{
    QFETCH(QString, reply);
    QFETCH(QString, projectId);
    QFETCH(QString, buildStatus);
    QFETCH(QString, log);
    ZelNetworkAccessManager client(nullptr);
    // The outputs start out filled, so that a parser which leaves one untouched is caught. Even a
    // failed parse has to overwrite all three.
    QString gotProjectId = QStringLiteral("stale");
    QString gotLog = QStringLiteral("stale");
    QString gotStatus = QStringLiteral("stale");
    // The arguments run project id, log, status, while the columns run project id, status, log.
    client.parsePostFileReply(reply, gotProjectId, gotLog, gotStatus);
    QCOMPARE(gotProjectId, projectId);
    QCOMPARE(gotStatus, buildStatus);
    QCOMPARE(gotLog, log);
}

void tst_ZelParsers::propertiesReply_data()
{
    QTest::addColumn<QString>("reply");
    // Qt registers a QList of QPair by itself when the element types are known, so Targets needs
    // no metatype declaration here.
    QTest::addColumn<Targets>("expected");

    // The order comes from "map", where zeta stands before alpha, and not from "titles". Of zeta's
    // versions only the first, 5.15, enters the target.
    QTest::addRow("two systems in the order of the text, whatever the titles")
        << QStringLiteral(R"({"titles": {"os": {"alpha": "Alpha OS", "zeta": "Zeta OS"}},
                             "map": {"os": {"zeta": {"qt": {"5.15": 1, "6.2": 1}},
                                            "alpha": {"qt": {"4.8": 1}}}}})")
        << targets({ { QStringLiteral("Zeta OS"), QStringLiteral("pSet[os]=zeta&pSet[qt]=5.15") },
               { QStringLiteral("Alpha OS"), QStringLiteral("pSet[os]=alpha&pSet[qt]=4.8") } });
    // The target is kept, with an empty title.
    QTest::addRow("system missing from the titles")
        << QStringLiteral(R"({"titles": {"os": {}}, "map": {"os": {"x": {"qt": {"5": 1}}}}})")
        << targets({ { QString(), QStringLiteral("pSet[os]=x&pSet[qt]=5") } });
    // In a script engine every plain object inherits "constructor", so a simple lookup in the
    // titles would find a function where the reply has nothing.
    QTest::addRow("key named like a prototype member, missing from the titles")
        << QStringLiteral(
               R"({"titles": {"os": {}}, "map": {"os": {"constructor": {"qt": {"5": 1}}}}})")
        << targets({ { QString(), QStringLiteral("pSet[os]=constructor&pSet[qt]=5") } });
    // The version's value is 0 here and 1 in other rows; just the member's name counts.
    QTest::addRow("ampersand and equals sign copied unencoded") << QStringLiteral(
        R"({"titles": {"os": {"a&b=c": "T"}}, "map": {"os": {"a&b=c": {"qt": {"x=1&y": 0}}}}})")
                                                                << targets({ { QStringLiteral("T"),
                                                                       QStringLiteral(
                                                                           "pSet[os]=a&b=c&pSet[qt]"
                                                                           "=x=1&y") } });
    // Filling "pSet[os]=%1&pSet[qt]=%2" with one arg() call after the other would put v%1 in place
    // of the key's own %2 as well, and give "pSet[os]=kv%1&pSet[qt]=v%1".
    QTest::addRow("placeholder text inside a key is not replaced again")
        << QStringLiteral(
               R"({"titles": {"os": {"k%2": "T"}}, "map": {"os": {"k%2": {"qt": {"v%1": 0}}}}})")
        << targets({ { QStringLiteral("T"), QStringLiteral("pSet[os]=k%2&pSet[qt]=v%1") } });
    QTest::addRow("qt object without members")
        << QStringLiteral(R"({"titles": {"os": {"s": "S"}}, "map": {"os": {"s": {"qt": {}}}}})")
        << targets({ { QStringLiteral("S"), QStringLiteral("pSet[os]=s&pSet[qt]=") } });
    QTest::addRow("no qt object")
        << QStringLiteral(R"({"titles": {"os": {"s": "S"}}, "map": {"os": {"s": {}}}})")
        << targets({ { QStringLiteral("S"), QStringLiteral("pSet[os]=s&pSet[qt]=") } });
    QTest::addRow("no systems") << QStringLiteral(
        R"({"titles": {"os": {"s": "S"}}, "map": {"os": {}}})")
                                << Targets();
    QTest::addRow("systems not an object") << QStringLiteral(R"({"map": {"os": 3}})") << Targets();
    QTest::addRow("no map") << QStringLiteral(R"({"titles": {"os": {"s": "S"}}})") << Targets();
    QTest::addRow("not JSON") << QStringLiteral("{titles: oops") << Targets();

    // Engines do not all keep the text's order (QJSEngine lists integer-like
    // names first); the targets always come in the order of the reply.
    QTest::addRow("integer-like system keys and versions")
        << QStringLiteral(R"({"titles": {"os": {"10": "Ten", "9": "Nine", "linux": "Linux"}},
                             "map": {"os": {"linux": {"qt": {"6": 1}}, "10": {"qt": {"5.15": 1, "6": 1}},
                                            "9": {"qt": {"7": 1, "6": 1}}}}})")
        << targets({ { QStringLiteral("Linux"), QStringLiteral("pSet[os]=linux&pSet[qt]=6") },
               { QStringLiteral("Ten"), QStringLiteral("pSet[os]=10&pSet[qt]=5.15") },
               { QStringLiteral("Nine"), QStringLiteral("pSet[os]=9&pSet[qt]=7") } });
    // b comes first because of its first place in the text, but with version 3 from its second
    // value; version 1 is gone.
    QTest::addRow("a repeated key stands where it first stood, with its last value")
        << QStringLiteral(R"({"map": {"os": {"b": {"qt": {"1": 1}}, "a": {"qt": {"2": 1}},
                                            "b": {"qt": {"3": 1}}}}})")
        << targets({ { QString(), QStringLiteral("pSet[os]=b&pSet[qt]=3") },
               { QString(), QStringLiteral("pSet[os]=a&pSet[qt]=2") } });
    // The maps are not merged: x disappears with the first one. The keys left over also stay as
    // written, 2 before 1, where an engine that sorts integer-like names would turn them round.
    QTest::addRow("a repeated map replaces the first one")
        << QStringLiteral(R"({"map": {"os": {"x": {}}}, "map": {"os": {"2": {}, "1": {}}}})")
        << targets({ { QString(), QStringLiteral("pSet[os]=2&pSet[qt]=") },
               { QString(), QStringLiteral("pSet[os]=1&pSet[qt]=") } });
    QTest::addRow("escaped names, nested values skipped")
        << QStringLiteral(R"({"map": {"os": {"w\u0069n\"": {"deep": [[{"x": "}]"}]], "qt": {"1\/2": 1}},
                                            "0": {"qt": {}}}}})")
        << targets({ { QString(), QStringLiteral("pSet[os]=win\"&pSet[qt]=1/2") },
               { QString(), QStringLiteral("pSet[os]=0&pSet[qt]=") } });
}

void tst_ZelParsers::propertiesReply()
{
    QFETCH(QString, reply);
    QFETCH(Targets, expected);
    ZelNetworkAccessManager client(nullptr);
    // List equality goes position by position, so a wrong order fails too.
    QCOMPARE(client.parsePropertiesReply(reply), expected);
}

void tst_ZelParsers::parseJsonValues()
{
    ZelNetworkAccessManager client(nullptr);
    const ZelScriptValue list = client.parseJson(QStringLiteral(R"([1, "two", {"three": 3}])"));
    // Parsed before the list is looked at, so that the checks on the list run on a value older
    // than the engine's latest parse.
    const ZelScriptValue number = client.parseJson(QStringLiteral("42"));
    QVERIFY(list.isArray());
    QCOMPARE(list.property(QStringLiteral("length")).toNumber(), 3.0);
    QCOMPARE(list.property(1).toString(), QStringLiteral("two"));
    QVERIFY2(list.property(2).property(QStringLiteral("three")).toNumber() == 3,
        "an earlier value must stay usable after further parses");
    QCOMPARE(number.toNumber(), 42.0);
    // A truncated text comes back as an error value, which the caller has to ask for with
    // isError().
    QVERIFY(client.parseJson(QStringLiteral("{\"a\": ")).isError());
}

// A reply text that would change the engine if it were run as script: if it
// ran, later parses would come back with the hijacked value.
void tst_ZelParsers::replyTextIsNeverRun()
{
    ZelNetworkAccessManager client(nullptr);
    QString projectId;
    QString log;
    QString status;
    // As a script this is a comma expression that replaces JSON.parse and then yields the second
    // object. As JSON it is malformed from its first character.
    const QString hostile = QStringLiteral(
        R"(JSON.parse = function() { return {"project": "hijacked"}; }, {"project": "hijacked"})");
    client.parsePostFileReply(hostile, projectId, log, status);
    QCOMPARE(projectId, QString());
    QVERIFY(client.parseJson(hostile).isError());

    // Has to go through the same client: a replaced JSON.parse would show up only in a later parse
    // on the same engine, as "hijacked" in place of "honest".
    client.parsePostFileReply(QStringLiteral(R"({"project": "honest"})"), projectId, log, status);
    QCOMPARE(projectId, QStringLiteral("honest"));
}

void tst_ZelParsers::parseFailureTracesBacktrace()
{
    ZelNetworkAccessManager client(nullptr);
    // Declared ahead of both captures, so the trace stays on until the last of them is gone.
    const ForcedTrace trace;
    {
        // The inner scope ends this capture before the next one begins. With the trace on, a parse
        // that succeeds has to stay silent.
        MessageCapture capture;
        client.parseJson(QStringLiteral(R"({"fine": true})"));
        QVERIFY2(capture.messages().isEmpty(), qPrintable(capture.joined()));
    }
    MessageCapture capture;
    client.parseJson(QStringLiteral("not json"));
    // One failure gives exactly one message, which also makes at(0) valid.
    QCOMPARE(capture.messages().size(), 1);
    QVERIFY2(capture.messages().at(0).startsWith(QLatin1String("SyntaxError")),
        qPrintable(capture.messages().at(0)));
    QVERIFY2(client.parseJson(QStringLiteral("[]")).isArray(),
        "a failed parse must not leave the engine in its exception state");
}

void tst_ZelParsers::oneEngineForEveryParse()
{
    ZelNetworkAccessManager client(nullptr);
    QString a, b, c;
    client.parsePostFileReply(QStringLiteral("{}"), a, b, c);
    client.parsePropertiesReply(QStringLiteral("{}"));
    client.parseJson(QStringLiteral("x"));
    // Each of the three parsers has run once by now, the last on a text that fails. The engine is
    // a child of the client, so one created per call or after a failure would raise this count.
    QCOMPARE(client.findChildren<ZelScriptEngine*>().size(), 1);
}

// The parsers need no window system, so a main function without a GUI application is enough.
QTEST_GUILESS_MAIN(tst_ZelParsers)
#include "tst_zelparsers.moc"
