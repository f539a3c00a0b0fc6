// Sending checked packs through the service and following the headset's reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/extensions/text.hpp"
#include "app/packs/digest.hpp"
#include "app/packs/manager.hpp"

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {

// 64 * 1024 * 1024 bytes, so 64 MiB. MappedFile::open() maps nothing larger, and send() refuses it
// with a message.
constexpr uint64_t kMaxPack = 67108864;
// Shared by send() and on_event(), so a job reads the same whether the headset was missing before
// the transfer or reported offline after it.
const char* const kWaiting = "Waiting for the Quest: it's sent when the headset connects.";

// A pack file mapped for reading: the whole file as bytes without copying it
// into the app's memory.
class MappedFile {
 public:
  // The system's error text when the file cannot be opened or mapped.
  static std::variant<MappedFile, std::string> open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::string(std::strerror(e));
    }
    // Directories, pipes and devices stop here, as the size and mapping below are meant for
    // regular files; the EISDIR text serves for all of them.
    if (!S_ISREG(info.st_mode)) {
      ::close(fd);
      return std::string(std::strerror(EISDIR));
    }
    MappedFile file;
    file.size_ = static_cast<size_t>(info.st_size);
    // mmap() rejects a length of zero, so an empty file stays unmapped and still counts as opened.
    // A file above the limit is also returned unmapped, but with its real size, so the caller can
    // name it in the error.
    if (file.size_ > 0 && file.size_ <= kMaxPack) {
      void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        return std::string(std::strerror(e));
      }
      ::madvise(data, file.size_, MADV_SEQUENTIAL);
      // The mapping outlives the descriptor closed below, so the object needs to keep only address
      // and size.
      file.data_ = static_cast<const uint8_t*>(data);
    }
    ::close(fd);
    return file;
  }
  // Clearing the source pointer leaves one owner to unmap the file. The source keeps its size,
  // which does no harm because bytes() and the destructor go by the pointer.
  MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  size_t size() const { return size_; }
  // Empty when nothing is mapped, even where size() is not zero, as for a file above the limit.
  std::span<const uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

 private:
  MappedFile() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads a non-negative integer; for a missing key, a fraction, text or a negative number it
// returns false and leaves `out` as it was. The library can hold a positive number as signed, so
// the sign is tested too: 5 passes, while -1 is stopped before the conversion would turn it into a
// huge value.
bool unsigned_member(const nlohmann::json& body, const char* key, uint64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0))
    return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace

// Call with lock_ held, as it changes shared state. The state keeps the number last handed out;
// after 4294967295 comes 1, so the wrap skips 0.
uint32_t Manager::take_transfer() {
  state_.next_transfer = state_.next_transfer == UINT32_MAX ? 1 : state_.next_transfer + 1;
  return state_.next_transfer;
}

// Works in locked steps with the slow parts between them: look up the job, read and hash the file
// unlocked, mark the job as sending, then write unlocked. The job is looked up by id each time,
// because a pointer from an earlier step may no longer be good. fail() is called only after lock_
// is released.
void Manager::send(uint64_t job_id) {
  if (!client_) {
    fail(job_id, Refused::one("Quest settings aren't available in this mode, so packs can't be sent."));
    return;
  }
  fs::path file;
  {
    std::lock_guard guard(lock_);
    Job* job = find_job(job_id);
    if (!job || !job->file) return;
    // Without a headset the job is parked, not failed, and keeps its file for a later send. This
    // comes before the costly reading and hashing.
    if (!client_->quest_connected()) {
      job->stage = Stage::waiting;
      job->message = kWaiting;
      job->changed = Clock::now();
      return;
    }
    file = *job->file;
  }
  auto mapped = MappedFile::open(file);
  if (auto* error = std::get_if<std::string>(&mapped)) {
    fail(job_id, Refused::one("Couldn't read the built pack: " + *error));
    return;
  }
  const MappedFile& pack = std::get<MappedFile>(mapped);
  // Must come before hashing: an oversized pack has no mapped bytes, so its digest would be that
  // of empty input.
  if (pack.size() > kMaxPack) {
    fail(job_id, Refused::one("The pack is " + mb_text(pack.size()) + "; packs can be at most " + mb_text(kMaxPack) +
                              "."));
    return;
  }
  const std::string sha256 = sha256_hex(pack.bytes());
  // A path ending in a slash has no file name, hence the fallback.
  std::string name = file.filename().empty() ? "pack.ombrel" : extensions::lossy_utf8(file.filename().string());
  uint32_t transfer;
  {
    std::lock_guard guard(lock_);
    Job* job = find_job(job_id);
    if (!job) return;
    // The number must be on the job before send_pack() runs, since reports may come in during the
    // write and on_event() drops those whose number no job holds.
    transfer = take_transfer();
    job->stage = Stage::sending;
    job->message = "Sending to the Quest\u2026";
    job->errors.clear();
    job->sent = 0;
    job->bytes = pack.size();
    job->transfer = transfer;
    job->changed = Clock::now();
  }
  // Runs without lock_, so on_event() can update jobs meanwhile. The bytes are a view into the
  // mapping, which lives until this function returns.
  auto error = client_->send_pack(transfer, name, pack.bytes(), sha256);
  if (!error) return;
  // A write error of a send the job has left (the connection dropped and the
  // job went back to waiting, or it was sent anew) must not fail the newer one.
  {
    std::lock_guard guard(lock_);
    Job* job = find_job(job_id);
    // For example, transfer 7 drops and the job goes out again as 8: the late error of 7 finds 8
    // here and is ignored. A job back in waiting has no number, which differs from 7 as well.
    if (!job || job->transfer != transfer) return;
  }
  fail(job_id, Refused::one(*error));
}

// Handles either the end of the connection, which touches each job in transfer, or a report, which
// touches the one job holding its number. A report with a boolean "ok" is final and ends the
// transfer; without one it is progress. Reports that match no job are ignored.
void Manager::on_event(const PackEvent& event) {
  if (event.disconnected) {
    std::lock_guard guard(lock_);
    for (auto& job : state_.jobs) {
      if (job.stage != Stage::sending && job.stage != Stage::installing) continue;
      // With the number gone, late reports and write errors of the broken transfer no longer reach
      // this job.
      job.transfer.reset();
      job.changed = Clock::now();
      // The first two drops put the job back to waiting (drops goes 0, 1, 2); the third fails it.
      if (job.drops < 2) {
        ++job.drops;
        job.stage = Stage::waiting;
        job.message = "The connection to the ombrel service dropped; it's sent again when the Quest is back.";
      } else {
        job.stage = Stage::failed;
        job.message = "The pack couldn't be sent.";
        job.errors = {"The connection to the ombrel service kept dropping during the transfer."};
      }
    }
    return;
  }
  const auto& body = event.body;
  if (!body.is_object()) return;
  uint64_t number = 0;
  if (!unsigned_member(body, "transfer", number)) return;
  uint32_t transfer = static_cast<uint32_t>(number);
  std::optional<std::string> noted;
  {
    std::lock_guard guard(lock_);
    Job* job = nullptr;
    for (auto& candidate : state_.jobs)
      if (candidate.transfer == transfer) job = &candidate;
    if (!job) return;
    job->changed = Clock::now();
    auto ok = body.find("ok");
    if (ok != body.end() && ok->is_boolean()) {
      job->transfer.reset();
      if (ok->get<bool>()) {
        job->stage = Stage::done;
        // Progress reports may have stopped short of the end, so the count is set to the full
        // size.
        job->sent = job->bytes;
        std::string title = job->pack ? job->pack->name + " " + job->pack->version : "The pack";
        size_t count = 0;
        bool layout = false;
        if (auto items = body.find("items"); items != body.end() && items->is_array()) {
          count = items->size();
          for (const auto& item : *items)
            if (item.is_string() && item.get<std::string>().rfind("layout:", 0) == 0) layout = true;
        }
        auto pack_id = body.find("pack");
        bool extension = pack_id != body.end() && pack_id->is_string() &&
                         pack_id->get<std::string>().rfind("quest-extension:", 0) == 0;
        // The first match wins: an extension pack gets its own text even if it also has layouts,
        // and the item count matters only when neither applies.
        if (extension)
          job->message = title + " is on the Quest. Find its contributions in Themes, Customization or Workspace settings.";
        else if (layout)
          job->message = title + " is on the Quest. Choose a layout in Settings \u2192 Terminals \u2192 Window layouts.";
        else if (count == 1)
          job->message = title + " is on the Quest: pick its item in Customization.";
        else if (count > 1)
          job->message = title + " is on the Quest: pick its " + std::to_string(count) + " items in Customization.";
        else
          job->message = title + " is on the Quest.";
        // The error code overload keeps a failed removal from throwing; the job is done either
        // way. Clearing the file afterwards makes send() return early for this job.
        std::error_code ignored;
        fs::remove_all(job->work, ignored);
        job->file.reset();
        if (job->link && job->pack)
          if (Link* link = find_link(*job->link)) link->last_sent = job->pack->sha256;
      } else if (auto offline = body.find("offline"); offline != body.end() && offline->is_boolean() &&
                                                       offline->get<bool>()) {
        // The job's file is kept here, so the pack can be sent again without a new build.
        job->stage = Stage::waiting;
        job->message = kWaiting;
      } else {
        job->stage = Stage::failed;
        job->message = "The Quest refused the pack.";
        auto error = body.find("error");
        job->errors = {error != body.end() && error->is_string() ? error->get<std::string>()
                                                                 : "The Quest couldn't install the pack."};
      }
      std::string text = "Pack from " + job->source + ": " + job->message;
      if (!job->errors.empty()) {
        std::string joined;
        for (const auto& e : job->errors) joined += (joined.empty() ? "" : "; ") + e;
        text += " " + joined;
      }
      // Carried out of the locked block, so that note() runs with lock_ released.
      noted = text;
    } else {
      uint64_t value = 0;
      // A report may carry just one of the two numbers; the other keeps its last value.
      if (unsigned_member(body, "sent", value)) job->sent = value;
      if (unsigned_member(body, "bytes", value)) job->bytes = value;
      // Without the test for at least 1 byte, a job at 0 of 0 would count as fully sent and show
      // as installing.
      if (job->bytes >= 1 && job->sent >= job->bytes) {
        job->stage = Stage::installing;
        job->message = "Installing on the Quest\u2026";
      } else {
        job->stage = Stage::sending;
        job->message = "Sending to the Quest\u2026 " + mb_text(job->sent) + " of " + mb_text(job->bytes);
      }
    }
  }
  if (noted) note(*noted);
}

}  // namespace ombrel_desktop::packs
