#pragma once

#include <QString>
#include <QStringList>

namespace zelbuildd {

class Sandbox;

// A ccache folder per user below the work folder. A build gets its owner's folder bound
// into the sandbox and no other, so one user's build can neither read nor write another's
// cache entries. The caches are kept apart from the disk quota, each with a size limit of
// its own: ccache keeps to it as it works, and a cache found above it after a build is
// emptied.
class CompileCache
{
public:
    struct Setup
    {
        bool enabled = true;
        // Holds one folder per user.
        QString folder;
        qint64 sizeBytes = qint64(1024) * 1024 * 1024;
    };

    explicit CompileCache(const Setup& setup);

    bool enabled() const { return setup_.enabled; }
    qint64 sizeBytes() const { return setup_.sizeBytes; }
    // The owner's folder, made for the step's user on first use; empty when the cache is
    // off or the folder cannot be made.
    QString folderFor(const QString& owner, const Sandbox& sandbox) const;
    // The variables that make CMake projects compile through ccache into `folder`. Paths
    // below the project folder are hashed relative to it, so an unchanged project uploaded
    // again (into a new folder) hits the entries of the last upload.
    QStringList environment(const QString& folder, const QString& projectFolder) const;
    // Empties the folder when it holds more than the limit; true when it did.
    bool trim(const QString& folder) const;

private:
    Setup setup_;
};

} // namespace zelbuildd
