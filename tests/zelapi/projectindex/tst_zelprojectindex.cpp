#include "testfiles.h"

#include <zelprojectindex.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The service's file list of a workspace that holds `files` (path and bytes).
QByteArray workspaceReply(const QMap<QString, QByteArray>& files, const QString& revision = QStringLiteral("r1"))
{
    QJsonArray list;
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        list.append(QJsonObject { { QStringLiteral("path"), file.key() },
                                  { QStringLiteral("size"), double(file->size()) },
                                  { QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(*file)) } });
    return QJsonDocument(QJsonObject { { QStringLiteral("key"), QStringLiteral("k") },
                                       { QStringLiteral("revision"), revision },
                                       { QStringLiteral("files"), list } })
        .toJson();
}

} // namespace

class tst_ZelProjectIndex : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void deltaHoldsWhatChangedAndWhatIsGone();
    void unchangedFileIsNotReadAgain_data();
    void unchangedFileIsNotReadAgain();
    void unreadableFileFailsTheRefresh();
    void replyThatIsNoFileList_data();
    void replyThatIsNoFileList();

private:
    QStringList write(const QMap<QString, QByteArray>& files);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    QString m_cache;
};

void tst_ZelProjectIndex::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_root = m_dir->filePath(QStringLiteral("project"));
    m_cache = m_dir->filePath(QStringLiteral("index"));
}

QStringList tst_ZelProjectIndex::write(const QMap<QString, QByteArray>& files)
{
    QStringList paths;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        paths << m_root + QLatin1Char('/') + file.key();
        if (!writeFile(paths.last(), *file))
            return {};
    }
    return paths;
}

void tst_ZelProjectIndex::deltaHoldsWhatChangedAndWhatIsGone()
{
    const QMap<QString, QByteArray> before { { QStringLiteral("CMakeLists.txt"), "project(p)\n" },
                                             { QStringLiteral("same.cpp"), "int same;\n" },
                                             { QStringLiteral("src/changed.cpp"), "int a;\n" },
                                             { QStringLiteral("src/gone.cpp"), "int gone;\n" } };
    QVERIFY(!write(before).isEmpty());
    QVERIFY(QFile::remove(m_root + QStringLiteral("/src/gone.cpp")));
    const QStringList now = write({ { QStringLiteral("CMakeLists.txt"), "project(p)\n" },
                                    { QStringLiteral("same.cpp"), "int same;\n" },
                                    { QStringLiteral("src/changed.cpp"), "int b;\n" },
                                    { QStringLiteral("src/new file.cpp"), "int n;\n" } });
    ZelProjectIndex index(m_root, m_cache);
    QString error;
    QVERIFY2(index.refresh(now, &error), qPrintable(error));
    QCOMPARE(index.files().value(QStringLiteral("src/changed.cpp")).sha256, sha256Hex("int b;\n"));
    QCOMPARE(index.files().value(QStringLiteral("src/changed.cpp")).size, qint64(7));

    ZelProjectIndex::Delta delta;
    QVERIFY(index.delta(workspaceReply(before, QStringLiteral("rev-7")), &delta));
    QCOMPARE(delta.base, QStringLiteral("rev-7"));
    // The root's CMakeLists.txt always goes: it marks the root.
    QCOMPARE(delta.files, QStringList({ m_root + QStringLiteral("/CMakeLists.txt"),
                                        m_root + QStringLiteral("/src/changed.cpp"),
                                        m_root + QStringLiteral("/src/new file.cpp") }));
    QCOMPARE(delta.gone, QStringList { QStringLiteral("src/gone.cpp") });
    QCOMPARE(delta.bytes, qint64(11 + 7 + 7));
    QCOMPARE(delta.changed, 2);
}

void tst_ZelProjectIndex::unchangedFileIsNotReadAgain_data()
{
    QTest::addColumn<qint64>("timeShift");
    QTest::addColumn<QByteArray>("expected");
    // New bytes of the same size under the old time: the cache answers, the file is not read.
    QTest::addRow("same size and time") << qint64(0) << sha256Hex("old!\n");
    QTest::addRow("time moved by a millisecond") << qint64(1) << sha256Hex("new!\n");
}

void tst_ZelProjectIndex::unchangedFileIsNotReadAgain()
{
    QFETCH(qint64, timeShift);
    QFETCH(QByteArray, expected);
    const QString path = m_root + QStringLiteral("/a.txt");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123);
    QVERIFY(writeFile(path, "old!\n", when));
    QVERIFY(ZelProjectIndex(m_root, m_cache).refresh({ path }));
    QVERIFY(writeFile(path, "new!\n", when.addMSecs(timeShift)));
    ZelProjectIndex again(m_root, m_cache);
    QVERIFY(again.refresh({ path }));
    QCOMPARE(again.files().value(QStringLiteral("a.txt")).sha256, expected);
}

void tst_ZelProjectIndex::unreadableFileFailsTheRefresh()
{
    const QStringList files = write({ { QStringLiteral("a.txt"), "a" } });
    ZelProjectIndex index(m_root, m_cache);
    QString error;
    QVERIFY(!index.refresh(files + QStringList { m_root + QStringLiteral("/missing.txt") }, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot read ") + m_root + QStringLiteral("/missing.txt: ")),
             qPrintable(error));
}

void tst_ZelProjectIndex::replyThatIsNoFileList_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addRow("not JSON") << QByteArray("<html>404</html>");
    QTest::addRow("an error") << QByteArray(R"({"error":"unknown workspace"})");
    QTest::addRow("no revision") << QByteArray(R"({"files":[]})");
    QTest::addRow("files not a list") << QByteArray(R"({"revision":"r","files":{}})");
}

void tst_ZelProjectIndex::replyThatIsNoFileList()
{
    QFETCH(QByteArray, reply);
    ZelProjectIndex index(m_root, m_cache);
    QVERIFY(index.refresh(write({ { QStringLiteral("CMakeLists.txt"), "x" } })));
    ZelProjectIndex::Delta delta;
    delta.base = QStringLiteral("untouched");
    QVERIFY(!index.delta(reply, &delta));
    QCOMPARE(delta.base, QStringLiteral("untouched"));
}

QTEST_GUILESS_MAIN(tst_ZelProjectIndex)
#include "tst_zelprojectindex.moc"
