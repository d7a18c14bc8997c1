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
    return static_cast<quint32>(crc32(
        0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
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
        info.externalAttr = entry.unixMode << 16;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info, entry.password, crcOf(entry.data))
            || file.write(entry.data) != entry.data.size())
            return {};
        file.close();
    }
    zip.close();
    return zip.getZipError() == ZIP_OK ? buffer.data() : QByteArray();
}

bool writeZip(const QString& path, const QList<ZipEntry>& entries)
{
    const auto bytes = zipBytes(entries);
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()
        && file.flush();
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
        files[info.name] = { file.readAll(), info.getPermissions() };
    }
    return files;
}

QByteArray cmakeProject(const QByteArray& body)
{
    return "cmake_minimum_required(VERSION 3.16)\nproject(t NONE)\n" + body + '\n';
}
