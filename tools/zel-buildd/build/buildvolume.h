#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace zelbuildd {

// A file system of a fixed size that holds a build's source, build and stage folders, so
// the kernel refuses a write past the build's disk limit however fast it comes (an image
// file in the project's folder, its blocks allocated when it is made, mounted through a loop
// device, its folders bound over the project's own). Needs root.
class BuildVolume
{
public:
    // Moves `folders` (below `projectFolder`, their content kept) onto a new volume of
    // `bytes`; null with `error` set when that cannot be done.
    static std::unique_ptr<BuildVolume> make(
        const QString& projectFolder, const QStringList& folders, qint64 bytes, QString* error);
    // Unmounts the folders and the volume and removes the image: the folders are empty
    // afterwards.
    ~BuildVolume();
    BuildVolume(const BuildVolume&) = delete;
    BuildVolume& operator=(const BuildVolume&) = delete;

    // Bytes still free for the build.
    qint64 freeBytes() const;

    // Empty when volumes can be made here, else what is missing.
    static QString missing(const QString& workFolder);
    // Unmounts whatever a service that was killed left mounted below the work folder.
    static void releaseLeftovers(const QString& workFolder);
    // Removes the image and mount folder a cut build left in its project's folder, once
    // released.
    static void removeLeftovers(const QString& projectFolder);

private:
    BuildVolume(const QString& projectFolder, const QStringList& folders);

    const QString image_;
    const QString mountPoint_;
    const QStringList folders_;
    QStringList mounted_;
};

} // namespace zelbuildd
