#include "zipfixture.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

#include <QBuffer>

namespace {

constexpr int zipHostUnix = 3;

quint32 crcOf(const QByteArray& data)
{
    return static_cast<quint32>(
        crc32(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

} // namespace

QByteArray zipBytes(const QList<ZipEntry>& entries)
{
    QBuffer buffer;
    QuaZip zip(&buffer);
    zip.setOsCode(zipHostUnix);
    if (!zip.open(QuaZip::mdCreate))
        return {};
    for (const auto& entry : entries) {
        QuaZipNewInfo info(entry.name);
        // The upper 16 bits hold the unix mode: 0100644 becomes 0x81A40000.
        info.externalAttr = entry.unixMode << 16;
        QuaZipFile file(&zip);
        // The checksum is given at open, because the header of an encrypted entry needs it before
        // the data is written.
        if (!file.open(QIODevice::WriteOnly, info, entry.password, crcOf(entry.data))
            || file.write(entry.data) != entry.data.size())
            return {};
        file.close();
    }
    zip.close();
    // close() writes the directory, so the error is looked at after it.
    return zip.getZipError() == ZIP_OK ? buffer.data() : QByteArray();
}

bool writeZip(const QString& path, const QList<ZipEntry>& entries)
{
    const auto bytes = zipBytes(entries);
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()
        && file.flush();
}

namespace {

constexpr int endOfDirectoryBytes = 22;

quint32 readLittleEndian32(const QByteArray& bytes, int at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void writeLittleEndian(QByteArray* bytes, int at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

} // namespace

QByteArray overlappingZip(const ZipEntry& entry, int copies)
{
    const auto single = zipBytes({ entry });
    if (single.size() < endOfDirectoryBytes)
        return {};
    // In the 22 bytes of the end record, the two entry counts are at 8 and 10, the directory's
    // size at 12 and its offset at 16.
    QByteArray end = single.right(endOfDirectoryBytes);
    const int directorySize = static_cast<int>(readLittleEndian32(end, 12));
    const int directoryOffset = static_cast<int>(readLittleEndian32(end, 16));
    const QByteArray record = single.mid(directoryOffset, directorySize);
    QByteArray directory = record;
    for (int copy = 0; copy < copies; ++copy) {
        // The record ends with the name, so copy 7 of "/p/CMakeLists.txt" becomes
        // "/p/CMakeLists0007".
        QByteArray renamed = record;
        const auto suffix = QByteArray::number(copy).rightJustified(4, '0');
        // Same length as the original name, so the record's fields stay valid.
        renamed.replace(renamed.size() - suffix.size(), suffix.size(), suffix);
        directory += renamed;
    }
    writeLittleEndian(&end, 8, static_cast<quint32>(copies + 1), 2);
    writeLittleEndian(&end, 10, static_cast<quint32>(copies + 1), 2);
    writeLittleEndian(&end, 12, static_cast<quint32>(directory.size()), 4);
    return single.left(directoryOffset) + directory + end;
}

QList<ZipEntry> zipEntries(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QuaZip zip(&buffer);
    zip.setFileNameCodec("UTF-8");
    QList<ZipEntry> entries;
    if (!zip.open(QuaZip::mdUnzip))
        return entries;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        entries.append({ info.name, file.readAll(), info.externalAttr >> 16 });
    }
    return entries;
}

QMap<QString, UnzippedFile> unzipBytes(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QuaZip zip(&buffer);
    QMap<QString, UnzippedFile> files;
    if (!zip.open(QuaZip::mdUnzip))
        return files;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        // When a name is listed twice, the later entry replaces the earlier one.
        files[info.name] = { file.readAll(), info.getPermissions() };
    }
    return files;
}

QByteArray cmakeProject(const QByteArray& body)
{
    return "cmake_minimum_required(VERSION 3.16)\nproject(t NONE)\n" + body + '\n';
}

QByteArray helloProject(const QByteArray& greeting)
{
    return zipBytes({
        { QStringLiteral("/home/dev/hello/CMakeLists.txt"),
            cmakeProject("install(FILES data/hello.txt DESTINATION share/hello)\n"
                         "install(FILES data/hello.txt DESTINATION "
                         "${CMAKE_INSTALL_PREFIX}/share/absolute)\n"
                         "install(PROGRAMS run.sh DESTINATION bin)") },
        { QStringLiteral("/home/dev/hello/data/hello.txt"), greeting },
        { QStringLiteral("/home/dev/hello/run.sh"), "#!/bin/sh\necho ran\n", 0100755 },
    });
}
