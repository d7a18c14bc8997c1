// A zip round trip: the zipper packs files of fuzz-chosen names and
// contents, and QuaZip must read back every entry as it was written.
#include "fuzzsupport.h"

#include <zelzipper.h>

#include <quazip.h>
#include <quazipfile.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <algorithm>

using ZelNameSpace::Internal::ZelZipper;

namespace {

struct Entry
{
    QString path;
    QByteArray content;
};

// Takes bytes off the front of the input; short when it runs out.
struct Reader
{
    const uint8_t* data;
    size_t size;

    QByteArray take(size_t count)
    {
        count = std::min(count, size);
        const QByteArray bytes(reinterpret_cast<const char*>(data), int(count));
        data += count;
        size -= count;
        return bytes;
    }
    int number() { return size ? int(take(1).at(0)) & 0xff : 0; }
};

// File names from the input, kept to what every file system takes: printable
// ASCII without separators. A running number keeps them apart and away from
// "." and "..".
QString fileName(int index, const QByteArray& bytes)
{
    QString name = QString::number(index) + QLatin1Char('-');
    for (const char byte : bytes) {
        const char c = char(0x20 + (uchar(byte) % 0x5f));
        name += (c == '/' || c == '\\') ? QLatin1Char('_') : QLatin1Char(c);
    }
    return name;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QList<Entry> readArchive(const QString& path)
{
    QList<Entry> entries;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        finding("QuaZip cannot open the archive:", path);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            finding("QuaZip cannot open an entry:", zip.getCurrentFileName());
        entries.append({ zip.getCurrentFileName(), file.readAll() });
        file.close();
        if (file.getZipError() != UNZ_OK)
            finding("an entry fails its check:", zip.getCurrentFileName());
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir workspace;
    Reader input { data, size };
    const int count = 1 + input.number() % 8;

    const QString dir = workspace.filePath(QStringLiteral("run"));
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QList<Entry> written;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path
            = dir + QLatin1Char('/') + fileName(i, input.take(size_t(input.number() % 64)));
        const QByteArray content = input.take(size_t(input.number() * 16 + input.number()));
        if (!writeFile(path, content))
            return 0; // a name this file system refuses is no finding of the zipper
        written.append({ path, content });
        paths.append(path);
    }

    ZelZipper zipper(nullptr);
    zipper.setFileName(dir + QStringLiteral("/archive.zip"));
    zipper.setFiles(paths);
    if (!zipper.createZip())
        finding("the zipper fails:", zipper.errorMessage());

    const QList<Entry> read = readArchive(zipper.fileName());
    if (read.size() != written.size())
        finding("entries lost or added:", QString::number(read.size()));
    for (int i = 0; i < read.size(); ++i) {
        if (read.at(i).path != written.at(i).path)
            finding("an entry under another name:", read.at(i).path);
        if (read.at(i).content != written.at(i).content)
            finding("an entry with other content:", read.at(i).path);
    }
    return 0;
}
