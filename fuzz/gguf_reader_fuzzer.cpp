// libFuzzer harness: each input is a model file handed by path, as a file on disk reaches them
// (opened, mapped, read), to the GGUF reader under both editions and to the vocabulary reader.
// Any crash, sanitizer report or leak is a finding; a refusal is the expected answer to most
// inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/edition.hpp"
#include "model-ir/gguf_reader.hpp"
#include "model-ir/gguf_vocabulary.hpp"

namespace {

// One in-memory file for the whole run, reached through its /proc path like any other file.
int model_file() {
  static const int fd = [] {
    const int created = ::memfd_create("fuzz-model.gguf", MFD_CLOEXEC);
    if (created < 0) std::abort();
    return created;
  }();
  return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = model_file();
  if (!write_all(fd, data, size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const auto* edition : {&quenrith::core::kCurrentEdition, &quenrith::core::kEarlierEdition}) {
    (void)quenrith::model_ir::parse_gguf(path, *edition);
  }
  if (const auto vocabulary = quenrith::model_ir::read_gguf_vocabulary(path)) {
    (void)quenrith::model_ir::check_draft_vocabulary(*vocabulary, *vocabulary);
  }
  return 0;
}
