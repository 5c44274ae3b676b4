/*
 * Implements the pause gate and the engine wrapper that consults it. THoldGate keeps a held flag
 * and a generation counter under one mutex, and Cancel bumps the generation so a waiter can tell a
 * cancel from a plain release. THoldableEngine forwards each call to the inner engine, only
 * SetLocations waiting at the gate first, and BehindGate wraps every engine a factory makes around
 * one shared gate.
 */
#include "agent/app/THoldableEngine.h"

#include <stdexcept>

namespace nxr::app {

// No notify: holding wakes no one.
void THoldGate::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void THoldGate::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Notified after the lock is dropped, so woken waiters need not block on it.
  cv_.notify_all();
}

void THoldGate::Cancel() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    // The changed generation is what makes a waiter throw instead of running.
    ++generation_;
  }
  cv_.notify_all();
}

bool THoldGate::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void THoldGate::WaitWhileHeld() {
  std::unique_lock lock(mutex_);
  // Not held: returns at once, so a Cancel made earlier never throws here.
  if (!held_) return;
  const std::uint64_t generation = generation_;
  // A Release followed by a Hold before the waiter wakes leaves it waiting, since the predicate
  // sees held again.
  cv_.wait(lock, [&] { return !held_ || generation_ != generation; });
  // Example: the waiter saved generation 0, Cancel makes it 1, so it throws though held_ is false.
  if (generation_ != generation) throw std::runtime_error("the held pass was cancelled");
}

THoldableEngine::THoldableEngine(std::unique_ptr<shell::TUpdateEngine> inner, std::shared_ptr<THoldGate> gate)
    : inner_(std::move(inner)), gate_(std::move(gate)) {}

void THoldableEngine::SetLocations(const engine::TLocationInfo& locations) {
  gate_->WaitWhileHeld();
  inner_->SetLocations(locations);
}

void THoldableEngine::SetHttpConnection(const engine::TProxyParams& proxy, std::int32_t bandwidthLimit) {
  inner_->SetHttpConnection(proxy, bandwidthLimit);
}

bool THoldableEngine::Busy(Downloader which) const { return inner_->Busy(which); }
bool THoldableEngine::ManifestReachable() { return inner_->ManifestReachable(); }
bool THoldableEngine::CanConnect() { return inner_->CanConnect(); }
std::string THoldableEngine::ProbeCause() const { return inner_->ProbeCause(); }
bool THoldableEngine::EndProbesOnCertificate() { return inner_->EndProbesOnCertificate(); }
void THoldableEngine::Start(Downloader which, bool ignoreState) { inner_->Start(which, ignoreState); }
void THoldableEngine::StopXml() { inner_->StopXml(); }
void THoldableEngine::AbortHttp() { inner_->AbortHttp(); }

shell::TUpdateEngineFactory BehindGate(shell::TUpdateEngineFactory inner, std::shared_ptr<THoldGate> gate) {
  // Each made engine gets the same gate through its own shared pointer.
  return [inner = std::move(inner), gate = std::move(gate)](platform::NotifyHandle window) {
    return std::unique_ptr<shell::TUpdateEngine>(std::make_unique<THoldableEngine>(inner(window), gate));
  };
}

}  // namespace nxr::app
