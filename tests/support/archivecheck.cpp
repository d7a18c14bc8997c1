#include "archivecheck.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <sys/stat.h>

bool readArchive(const QString& path, QList<ArchiveEntry>* entries)
{
    entries->clear();
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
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

QString unzipTestFailure(const QString& path)
{
    QProcess unzip;
    unzip.setProcessChannelMode(QProcess::MergedChannels);
    unzip.start(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-tq"), path });
    if (!unzip.waitForFinished(120000))
        return QStringLiteral("unzip did not finish: ") + unzip.errorString();
    if (unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0)
        return QString();
    return QStringLiteral("unzip -t exit code %1: ").arg(unzip.exitCode())
        + QString::fromLocal8Bit(unzip.readAll());
}

bool hasZip64Record(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 tail = qMin<qint64>(file.size(), 64 * 1024);
    file.seek(file.size() - tail);
    return file.read(tail).contains(QByteArray("PK\x06\x06", 4));
}

QDateTime fixedModificationTime(int minute)
{
    return QDateTime(QDate(2021, 3, 4), QTime(5, minute, 8));
}

QByteArray pseudoRandomBytes(int size)
{
    QRandomGenerator generator(20210304);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

FifoSource::FifoSource(const QString& path)
    : m_path(path)
    , m_valid(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0)
{
}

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
    m_feeder = std::thread([this, data] { feed(data); });
}
