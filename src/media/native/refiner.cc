#include "media/native/refiner.h"

#include <algorithm>

namespace media {

void Refiner::Changed(int64_t nowUs, const Result& r) {
  changedUs_ = lastUs_ = nowUs;
  steps_ = stalled_ = 0;
  last_ = r;
  nextQp_ = std::max(kFloorQp, std::min(r.qp, 51) - kStepQp);
  state_ = Good(r) ? State::kDone : State::kRefining;
}

void Refiner::Refined(int64_t nowUs, const Result& r) {
  if (state_ != State::kRefining) return;
  lastUs_ = nowUs;
  steps_++;
  bool gained = r.psnrY - last_.psnrY >= kMinGainDb || r.psnrC - last_.psnrC >= kMinGainDb;
  stalled_ = r.qp <= kFloorQp && !gained ? stalled_ + 1 : 0;
  last_ = r;
  nextQp_ = std::max(kFloorQp, r.qp - kStepQp);
  if (Good(r) || stalled_ >= kStallSteps || steps_ >= kMaxSteps) state_ = State::kDone;
}

int64_t Refiner::DueAt(int64_t budgetUs) const {
  if (state_ != State::kRefining) return -1;
  int64_t due = steps_ == 0 ? changedUs_ + kQuietUs : lastUs_ + intervalUs_;
  return std::max(due, budgetUs);
}

}  // namespace media
