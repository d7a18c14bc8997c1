#include "store/uploadledger.h"

#include <algorithm>

namespace zelbuildd {

UploadLedger::UploadLedger(Used used, qint64 quotaBytes, int uploadsPerUser)
    : used_(std::move(used))
    , quotaBytes_(quotaBytes)
    , uploadsPerUser_(uploadsPerUser)
{
}

std::shared_ptr<UploadLedger::Hold> UploadLedger::hold(
    const QString& owner, qint64 bytes, Refusal* refusal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holdLocked(owner, bytes, true, refusal);
}

std::shared_ptr<UploadLedger::Hold> UploadLedger::holdRoom(const QString& owner, qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Refusal refusal = Refusal::None;
    return holdLocked(owner, bytes, false, &refusal);
}

std::shared_ptr<UploadLedger::Hold> UploadLedger::holdLocked(
    const QString& owner, qint64 bytes, bool upload, Refusal* refusal)
{
    auto& held = held_[owner];
    *refusal = Refusal::None;
    if (upload && held.uploads >= uploadsPerUser_)
        *refusal = Refusal::TooManyUploads;
    else if (!fits(owner, held, bytes))
        *refusal = Refusal::Quota;
    if (*refusal != Refusal::None) {
        if (held.holds == 0)
            held_.erase(owner);
        return nullptr;
    }
    ++held.holds;
    if (upload)
        ++held.uploads;
    held.bytes += bytes;
    return std::shared_ptr<Hold>(new Hold(this, owner, bytes, upload));
}

bool UploadLedger::fits(const QString& owner, const Held& held, qint64 bytes) const
{
    return used_(owner) + held.bytes + bytes <= quotaBytes_;
}

UploadLedger::Hold::Hold(UploadLedger* ledger, const QString& owner, qint64 bytes, bool upload)
    : ledger_(ledger)
    , owner_(owner)
    , bytes_(bytes)
    , upload_(upload)
{
}

UploadLedger::Hold::~Hold()
{
    release();
}

qint64 UploadLedger::Hold::bytes() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    return bytes_;
}

qint64 UploadLedger::Hold::remaining() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    const auto found = ledger_->held_.find(owner_);
    const qint64 held = found == ledger_->held_.end() ? 0 : found->second.bytes;
    return std::max<qint64>(0, ledger_->quotaBytes_ - ledger_->used_(owner_) - held);
}

bool UploadLedger::Hold::growTo(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    if (released_)
        return false;
    if (bytes <= bytes_)
        return true;
    auto& held = ledger_->held_[owner_];
    if (!ledger_->fits(owner_, held, bytes - bytes_))
        return false;
    held.bytes += bytes - bytes_;
    bytes_ = bytes;
    return true;
}

void UploadLedger::Hold::release()
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    if (released_)
        return;
    released_ = true;
    auto found = ledger_->held_.find(owner_);
    if (found == ledger_->held_.end())
        return;
    found->second.bytes -= bytes_;
    if (upload_)
        --found->second.uploads;
    if (--found->second.holds == 0)
        ledger_->held_.erase(found);
}

void UploadLedger::setQuota(qint64 quotaBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    quotaBytes_ = quotaBytes;
}

} // namespace zelbuildd
