#include "sphinx_decoder.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <cmath>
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
  // How the model normalises a whole utterance (its "-cmn"): the library
  // switches its features to live normalisation for good at the first live
  // pass, and a final reading switches them back.
  cmn_type_t wholeUtteranceMean = CMN_NONE;
  // The cepstral mean of the last final reading; at first the model's own.
  std::vector<mfcc_t> channelMean;
  // The audio of the current utterance, for its final reading; dropped past
  // kMaxReadSamples.
  std::vector<int16_t> heard;
  bool tooLongToRead = false;
  // Whether the voice detector heard speech in the current utterance: audio
  // it took for silence throughout has nothing to read again.
  bool spoke = false;
  // Whether a final reading gave the live pass a mean of real audio: from
  // then on the live pass's words stand.
  bool meanLearnt = false;
  feat_t* features() { return ps_get_feat(decoder); }
  cmn_t* cmn() {
    feat_t* f = features();
    return f ? f->cmn_struct : nullptr;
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
  if (feat_t* features = handle_->features()) handle_->wholeUtteranceMean = features->cmn;
  if (cmn_t* cmn = handle_->cmn()) {
    handle_->channelMean.resize(static_cast<size_t>(cmn->veclen));
    cmn_live_get(cmn, handle_->channelMean.data());
  }
}

SphinxDecoder::~SphinxDecoder() {
  if (started_) ps_end_utt(handle_->decoder);
}

void SphinxDecoder::start() {
  stop();
  handle_->tooLongToRead = false;
  handle_->spoke = false;
  ps_start_utt(handle_->decoder);
  started_ = true;
}

std::string SphinxDecoder::process(std::span<const int16_t> samples) {
  if (!started_) start();
  if (!samples.empty()) {
    auto& heard = handle_->heard;
    if (!handle_->tooLongToRead && heard.size() + samples.size() <= kMaxReadSamples) {
      heard.insert(heard.end(), samples.begin(), samples.end());
    } else {
      handle_->tooLongToRead = true;
      std::vector<int16_t>().swap(heard);
    }
    ps_process_raw(handle_->decoder, samples.data(), samples.size(), FALSE, FALSE);
    handle_->spoke = handle_->spoke || ps_get_in_speech(handle_->decoder);
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(handle_->decoder, &score);
  return hyp ? hyp : "";
}

bool SphinxDecoder::inSpeech() const { return started_ && ps_get_in_speech(handle_->decoder); }

std::string SphinxDecoder::end() {
  if (!started_) return "";
  std::vector<int16_t> heard;
  heard.swap(handle_->heard);
  stop();
  int32 score = 0;
  const char* hyp = ps_get_hyp(handle_->decoder, &score);
  std::string live = hyp ? hyp : "";
  if (handle_->tooLongToRead || !handle_->spoke || handle_->meanLearnt) return live;
  // A grammar that the one pass cannot follow to its end gives no words
  // (synthetic speech with the model's mean fits where its own does not):
  // the live pass's words stand then.
  std::string read = readWhole(heard);
  return read.empty() ? live : read;
}

void SphinxDecoder::stop() {
  std::vector<int16_t>().swap(handle_->heard);
  if (!started_) return;
  ps_end_utt(handle_->decoder);
  started_ = false;
}

void SphinxDecoder::restartStream() {
  stop();
  ps_start_stream(handle_->decoder);  // the noise level
  cmn_t* cmn = handle_->cmn();
  auto& mean = handle_->channelMean;
  if (cmn && !mean.empty() && cmn->veclen == static_cast<int32>(mean.size())) cmn_live_set(cmn, mean.data());
}

std::string SphinxDecoder::decode(std::span<const int16_t> samples) {
  stop();
  return readWhole(samples);
}

std::string SphinxDecoder::readWhole(std::span<const int16_t> samples) {
  ps_decoder_t* decoder = handle_->decoder;
  feat_t* features = handle_->features();
  if (features) features->cmn = handle_->wholeUtteranceMean;
  ps_start_stream(decoder);  // the noise level of this audio alone
  ps_start_utt(decoder);
  if (!samples.empty()) ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder);
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder, &score);
  std::string text = hyp ? hyp : "";
  cmn_t* cmn = handle_->cmn();
  if (features && cmn && handle_->wholeUtteranceMean == CMN_BATCH) {
    // The mean of this audio, unless it held no frame to take one from,
    // becomes the live pass's; the features go back to live normalisation.
    auto& mean = handle_->channelMean;
    bool taken = !samples.empty() && cmn->veclen == static_cast<int32>(mean.size());
    for (int32 i = 0; taken && i < cmn->veclen; ++i) taken = std::isfinite(cmn->cmn_mean[i]);
    if (taken) {
      mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
      handle_->meanLearnt = true;
    }
    features->cmn = CMN_LIVE;
    if (!mean.empty() && cmn->veclen == static_cast<int32>(mean.size())) cmn_live_set(cmn, mean.data());
  }
  return text;
}

}  // namespace ombrel::speech
