#pragma once
// The delivery lane: one process-wide thread that sends error reports one
// after another, in the order they were queued, so that recording an error
// never waits on the report endpoint.
//
// Jobs carry everything they need by value (the data root, the record, the
// profile and token to send with), so the lane never reaches back into a
// command's state. A flush runs on the same lane, so a report is never sent
// by a flush and by its own queued delivery at once: the flush takes the
// queued delivery of every record it sends.
//
// At an orderly exit `stop_report_deliveries` drops what has not started (its
// rows stay pending in the history for the next flush) and gives the report
// in flight a short grace to finish before it is cut off; a report cut off is
// not marked, so it stays pending too. Nothing is lost, and a report whose
// answer arrived is never offered again.
//
// Thread-safe: every function may be called from any thread but the lane's.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quilmora {

// How long an orderly exit waits for the report in flight.
inline constexpr std::chrono::milliseconds k_delivery_exit_grace{2000};

// One job of the lane. `run` is called on the lane's thread with the lane's
// cancel flag, which turns true when an exit cuts the job off; pass it to the
// job's requests. `drop` (optional) is called instead when the job is dropped
// before it started. `report_id` names the record a delivery is for (empty for
// other jobs), so a flush can take it over.
struct DeliveryJob {
  std::string report_id;
  std::function<void(const std::atomic<bool>& cancel)> run;
  std::function<void()> drop;
};

// Appends `job` to the lane, starting the lane's thread when none runs. When
// no thread can be started the job is dropped (`drop` runs) and false is
// returned.
bool post_delivery_job(DeliveryJob job);

// From a job on the lane: removes the queued (not started) delivery of
// `report_id`, which then does not run (its `drop` does). True when there was
// one.
bool take_queued_delivery(const std::string& report_id);

// The exit: drops queued jobs, waits up to `grace` for the one in flight,
// then cuts it off and waits (about a second) for it to notice. The lane
// starts again on the next job.
void stop_report_deliveries(std::chrono::milliseconds grace = k_delivery_exit_grace);

// Tests: waits until the lane is empty and idle; false when `limit` passed.
bool wait_for_report_deliveries(std::chrono::milliseconds limit);

}  // namespace quilmora
