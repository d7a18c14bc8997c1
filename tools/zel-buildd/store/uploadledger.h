#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelbuildd {

// The disk each user's uploads hold while they are received and unpacked, and whatever
// else the service writes for the user for a while (a build's files while they are moved),
// on top of what the user's projects take. Every check and hold is one step under one lock,
// so uploads sent at once can never pass a quota together that each passes alone.
class UploadLedger
{
public:
    // The disk the owner's projects take now.
    using Used = std::function<qint64(const QString& owner)>;

    UploadLedger(Used used, qint64 quotaBytes, int uploadsPerUser);

    class Hold
    {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        qint64 bytes() const;
        // What the owner's quota leaves beside this hold and the owner's others.
        qint64 remaining() const;
        // Grows the hold to `bytes` when the quota leaves room for that; false otherwise.
        bool growTo(qint64 bytes);
        // Gives the disk back; once the project that came of it is counted as used.
        void release();

    private:
        friend class UploadLedger;
        Hold(UploadLedger* ledger, const QString& owner, qint64 bytes, bool upload);

        UploadLedger* ledger_;
        const QString owner_;
        qint64 bytes_;
        const bool upload_;
        bool released_ = false;
    };

    enum class Refusal
    {
        None,
        Quota,
        TooManyUploads,
    };
    // A hold of `bytes` for an upload of `owner`, or null and why not.
    std::shared_ptr<Hold> hold(const QString& owner, qint64 bytes, Refusal* refusal);
    // A hold of `bytes` that is no upload, or null when the quota leaves no room for it.
    std::shared_ptr<Hold> holdRoom(const QString& owner, qint64 bytes);
    // A new quota for the holds to come (a reload); holds already made stay.
    void setQuota(qint64 quotaBytes);

private:
    struct Held
    {
        int holds = 0;
        int uploads = 0;
        qint64 bytes = 0;
    };

    // Under the lock.
    std::shared_ptr<Hold> holdLocked(
        const QString& owner, qint64 bytes, bool upload, Refusal* refusal);
    bool fits(const QString& owner, const Held& held, qint64 bytes) const;

    const Used used_;
    qint64 quotaBytes_;
    const int uploadsPerUser_;
    mutable std::mutex mutex_;
    std::map<QString, Held> held_;
};

} // namespace zelbuildd
