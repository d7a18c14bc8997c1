#include "archivecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The list is cleared first, and after a failure it still holds the entries read before the bad
// one, so callers have to check the result before using it.
bool readArchive(const QString& path, QList<ArchiveEntry>* entries)
{
    entries->clear();
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    // goToNextFile() returns false past the last entry and also on an error; the getZipError()
    // check after the loop tells the two apart.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return false;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        ArchiveEntry entry;
        entry.name = info.name;
        entry.data = file.readAll();
        entry.method = info.method;
        entry.modified = info.dateTime;
        entry.extra = info.extra;
        // The CRC is compared when the entry is closed after its data was read to the end, so the
        // error has to be queried after close().
        file.close();
        if (file.getZipError() != UNZ_OK)
            return false;
        entries->append(entry);
    }
    return zip.getZipError() == UNZ_OK;
}

QStringList entryNames(const QList<ArchiveEntry>& entries)
{
    QStringList names;
    for (const ArchiveEntry& entry : entries)
        names.append(entry.name);
    return names;
}

QStringList centralDirectoryNames(const QString& path)
{
    QuaZip zip(path);
    return zip.open(QuaZip::mdUnzip) ? zip.getFileNameList() : QStringList();
}

namespace {

// Reads every entry and checks its CRC (testzip), then prints each entry's
// time.
const char PythonZipCheck[] = "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1]) as archive:\n"
                              "    broken = archive.testzip()\n"
                              "    if broken is not None:\n"
                              "        sys.exit('bad CRC or data: ' + broken)\n"
                              "    for info in archive.infolist():\n"
                              "        print('%04d-%02d-%02d %02d:%02d:%02d' % info.date_time)\n";

// Runs a reader to its end: empty when it exits with 0, otherwise a text
// naming it with its exit code and what it printed. Its standard output goes
// to output, its error output to the failure text only.
QString runReader(
    const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess reader;
    reader.start(program, arguments);
    const QString name = QFileInfo(program).fileName() + QLatin1Char(' ') + arguments.first();
    if (!reader.waitForFinished(300000))
        return name + QStringLiteral(" did not finish: ") + reader.errorString();
    const QByteArray printed = reader.readAllStandardOutput();
    if (output)
        *output = printed;
    if (reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0)
        return QString();
    return name + QStringLiteral(" exit code %1: ").arg(reader.exitCode())
        + QString::fromLocal8Bit(printed + reader.readAllStandardError()).left(4000);
}

QStringList outputLines(const QByteArray& output)
{
    // Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two lines.
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

QString unzipTestFailure(const QString& path)
{
    // An exit code of 1, which unzip uses for mere warnings, counts as a failure too.
    return runReader(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-tq"), path });
}

QString readersFailure(const QString& path)
{
    QString failure = unzipTestFailure(path);
    if (failure.isEmpty()) {
        QByteArray printed;
        failure = runReader(QStringLiteral("/usr/bin/7z"), { QStringLiteral("t"), path }, &printed);
        // 7-Zip exits with 0 after a warning such as "Headers Error".
        if (failure.isEmpty() && printed.contains("WARNING"))
            failure = QStringLiteral("7z warns: ") + QString::fromLocal8Bit(printed).left(4000);
    }
    if (failure.isEmpty())
        failure = runReader(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"), QLatin1String(PythonZipCheck), path });
    if (failure.isEmpty())
        failure = runReader(QStringLiteral("/usr/bin/bsdtar"), { QStringLiteral("-tf"), path });
    return failure;
}

QStringList unzipListedTimes(const QString& path)
{
    QByteArray output;
    if (!runReader(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-l"), path }, &output)
             .isEmpty())
        return QStringList();
    // Entry lines: length, date, time, name; the head and foot lines around
    // them start with other text.
    static const QRegularExpression entryLine(
        QStringLiteral("^\\s*\\d+\\s+(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\\s"));
    // A line such as "  1234  2021-03-04 05:06   a.txt" yields "2021-03-04 05:06"; the total line
    // has a length but no date, so it does not match.
    QStringList times;
    for (const QString& line : outputLines(output)) {
        const QRegularExpressionMatch match = entryLine.match(line);
        if (match.hasMatch())
            times.append(match.captured(1));
    }
    return times;
}

QStringList zipinfoModes(const QString& path)
{
    QByteArray output;
    if (!runReader(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-Z"), path }, &output)
             .isEmpty())
        return QStringList();
    // Entry lines start with the type and the nine permission letters.
    static const QRegularExpression entryLine(QStringLiteral("^([-a-z][-rwxsStT]{9})\\s"));
    QStringList modes;
    for (const QString& line : outputLines(output)) {
        const QRegularExpressionMatch match = entryLine.match(line);
        if (match.hasMatch())
            modes.append(match.captured(1));
    }
    return modes;
}

// Uses the script that checks the CRCs first, so a damaged entry gives an empty list rather than
// the times of the others.
QStringList pythonEntryTimes(const QString& path)
{
    QByteArray output;
    if (!runReader(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"), QLatin1String(PythonZipCheck), path }, &output)
             .isEmpty())
        return QStringList();
    return outputLines(output);
}

bool hasZip64Record(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The record lies near the end of the archive, behind the central directory, so the last 64
    // KiB are searched; a smaller file is read whole.
    const qint64 tail = qMin<qint64>(file.size(), 64 * 1024);
    file.seek(file.size() - tail);
    return file.read(tail).contains(QByteArray("PK\x06\x06", 4));
}

// The minute must be 0 to 59, or the time is invalid; 6 gives 2021-03-04 05:06:08 in local time.
QDateTime fixedModificationTime(int minute)
{
    return QDateTime(QDate(2021, 3, 4), QTime(5, minute, 8));
}

QByteArray pseudoRandomBytes(int size)
{
    // A fixed seed and one draw per byte: equal sizes give equal bytes, and a shorter result is
    // the beginning of a longer one.
    QRandomGenerator generator(20210304);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

namespace {

// The words of the text-like data: they deflate like source code.
const char* const SourceWords[] = { "int", "return", "const", "QString", "value", "if", "else",
    "for", "auto", "void", "m_files", "size", "{", "}", "//", "path", "=", "+", ";" };
const quint32 SourceWordCount = sizeof(SourceWords) / sizeof(SourceWords[0]);

} // namespace

QByteArray textLike(int size, int seed)
{
    QByteArray text;
    // The last word and its separator can run past size by up to 7 bytes, since the longest word
    // has 7 letters; the extra room avoids a reallocation before truncate() cuts them off.
    text.reserve(size + 16);
    quint32 state = quint32(seed) * 2654435761u + 1;
    while (text.size() < size) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the text is the same everywhere.
        // The word comes from the higher bits because the low bits of such a generator repeat
        // quickly. Seed 0 starts with state 1, then 1015568748: shifted by 16 that is 15496, and
        // modulo 19 it is 11, "size"; shifted by 8 it is 3967065, divisible by 9, so a newline
        // follows.
        state = state * 1664525u + 1013904223u;
        text += SourceWords[(state >> 16) % SourceWordCount];
        text += (state >> 8) % 9 == 0 ? '\n' : ' ';
    }
    text.truncate(size);
    return text;
}

bool writeLargeTextFile(const QString& path, int mebibytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const int mebibyte = 1024 * 1024;
    for (int i = 0; i < mebibytes; ++i) {
        // The index is the seed, so each MiB differs from the one before.
        if (file.write(textLike(mebibyte, i)) != mebibyte)
            return false;
    }
    // QFile buffers writes, so an error can first show up here.
    return file.flush();
}

// Creating the pipe fails when the path already exists; isValid() reports that. Ignoring SIGPIPE
// applies to the whole process and outlasts this object.
FifoSource::FifoSource(const QString& path)
    : m_path(path)
    , m_valid(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0)
{
    // A reader that closes the pipe before all is fed (a cancelled run) makes
    // the feeder's write fail, instead of ending the test process.
    ::signal(SIGPIPE, SIG_IGN);
}

// Destroying a joinable std::thread ends the process, hence the join. It waits until the feeder is
// through, so a background feed that nobody reads needs takeUnread() first.
FifoSource::~FifoSource()
{
    if (m_feeder.joinable())
        m_feeder.join();
}

void FifoSource::feed(const QByteArray& data)
{
    QFile pipe(m_path);
    if (pipe.open(QIODevice::WriteOnly))
        pipe.write(data);
}

void FifoSource::feedInBackground(const QByteArray& data)
{
    // The data is captured by copy, so the caller's array may go away. An earlier feeder must have
    // been joined, because assigning to a joinable thread ends the process.
    m_feeder = std::thread([this, data] { feed(data); });
}

QByteArray FifoSource::takeUnread()
{
    // Opening comes before joining: it releases a feeder still waiting for a reader, and
    // O_NONBLOCK keeps this open from waiting itself. Nothing is read until the feeder is done,
    // which is why its data has to fit in the pipe's buffer.
    const int pipe = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
    if (m_feeder.joinable())
        m_feeder.join();
    QByteArray unread;
    if (pipe < 0)
        return unread;
    char buffer[4096];
    ssize_t length = 0;
    // With the feeder gone, read() returns 0 once the buffer is empty, which ends the loop.
    while ((length = ::read(pipe, buffer, sizeof buffer)) > 0)
        unread.append(buffer, int(length));
    ::close(pipe);
    return unread;
}
