#include "sphinx_decoder.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/paths.hpp"

namespace ombrel::speech {

namespace fs = std::filesystem;

std::optional<SphinxModel> SphinxModel::systemModel() {
  fs::path root = "/usr/share/pocketsphinx/model/en-us";
  SphinxModel model{root / "en-us", root / "cmudict-en-us.dict", root / "en-us.lm.bin", std::nullopt, liveSearch()};
  std::error_code ec;
  if (!fs::is_directory(model.acoustic, ec) || !fs::is_regular_file(model.dictionary, ec)) return std::nullopt;
  if (auto grammar = environment("OMBREL_SPEECH_GRAMMAR"); grammar && !grammar->empty() && fs::is_regular_file(*grammar, ec))
    model.grammar = fs::path(*grammar);
  return model;
}

std::vector<std::pair<std::string, std::string>> SphinxModel::liveSearch() {
  // The library's defaults decode the general model at 0.6-0.85 of real time
  // on one core of a busy machine: live audio falls behind. One forward pass
  // over the lexicon tree (no flat-lexicon pass, no lattice best path), at
  // most 2500 active HMMs and 10 word exits a frame, and narrower word and
  // phone beams take 0.27-0.31 of real time there, at a word accuracy on
  // recorded human speech as good as the defaults' or a little better
  // (bench-speech prints both).
  return {{"-fwdflat", "no"}, {"-bestpath", "no"}, {"-maxhmmpf", "2500"}, {"-maxwpf", "10"},
          {"-wbeam", "1e-25"},  {"-pbeam", "1e-40"}};
}

struct SphinxDecoder::Handle {
  ps_decoder_t* decoder = nullptr;
  // The cepstral mean the decoder starts with, before it adapts to the audio.
  std::vector<mfcc_t> initialMean;
  cmn_t* cmn() {
    feat_t* features = ps_get_feat(decoder);
    return features ? features->cmn_struct : nullptr;
  }
  ~Handle() {
    if (decoder) ps_free(decoder);
  }
};

SphinxDecoder::SphinxDecoder(const SphinxModel& model) : handle_(std::make_unique<Handle>()) {
  // The library's log is one process-wide stream: turned off once here, never
  // through a per-decoder log file (a decoder that opens one closes the
  // stream the others still write to).
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  std::string acoustic = model.acoustic.string(), dictionary = model.dictionary.string();
  std::string searchKey = model.grammar ? "-jsgf" : "-lm";
  std::string search = model.grammar ? model.grammar->string() : model.languageModel ? model.languageModel->string() : "";
  if (search.empty()) throw std::runtime_error("speech model has neither a grammar nor a language model");
  std::vector<std::string> arguments{"-hmm", acoustic, "-dict", dictionary, searchKey, search};
  if (!model.grammar) {
    for (const auto& [name, value] : model.languageModelSearch) {
      arguments.push_back(name);
      arguments.push_back(value);
    }
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!config) throw std::runtime_error("speech model configuration rejected");
  handle_->decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (!handle_->decoder) throw std::runtime_error("speech model did not load from " + acoustic);
  if (cmn_t* cmn = handle_->cmn()) {
    handle_->initialMean.resize(static_cast<size_t>(cmn->veclen));
    cmn_live_get(cmn, handle_->initialMean.data());
  }
}

SphinxDecoder::~SphinxDecoder() {
  if (started_) ps_end_utt(handle_->decoder);
}

void SphinxDecoder::start() {
  if (started_) ps_end_utt(handle_->decoder);
  ps_start_utt(handle_->decoder);
  started_ = true;
}

std::string SphinxDecoder::process(std::span<const int16_t> samples) {
  if (!started_) start();
  if (!samples.empty()) ps_process_raw(handle_->decoder, samples.data(), samples.size(), FALSE, FALSE);
  int32 score = 0;
  const char* hyp = ps_get_hyp(handle_->decoder, &score);
  return hyp ? hyp : "";
}

bool SphinxDecoder::inSpeech() const { return started_ && ps_get_in_speech(handle_->decoder); }

std::string SphinxDecoder::end() {
  if (!started_) return "";
  ps_end_utt(handle_->decoder);
  started_ = false;
  int32 score = 0;
  const char* hyp = ps_get_hyp(handle_->decoder, &score);
  return hyp ? hyp : "";
}

void SphinxDecoder::restartStream() {
  end();
  ps_start_stream(handle_->decoder);  // the noise level
  cmn_t* cmn = handle_->cmn();
  if (cmn && !handle_->initialMean.empty() && cmn->veclen == static_cast<int32>(handle_->initialMean.size()))
    cmn_live_set(cmn, handle_->initialMean.data());
}

std::string SphinxDecoder::decode(std::span<const int16_t> samples) {
  start();
  if (!samples.empty()) ps_process_raw(handle_->decoder, samples.data(), samples.size(), FALSE, TRUE);
  return end();
}

}  // namespace ombrel::speech
