#pragma once
// Speech recognition as the service core sees it: the utterance interface,
// the system recognizer, the on-device model catalog, dictation through Wispr
// Flow and the virtual microphone, the transcribe test mode, the keeper of
// the clipboard dictation puts back, and what a stop does for dictation.
#include "service/speech/clipboard_keeper.hpp"
#include "service/speech/dictation_stop.hpp"
#include "service/speech/local_model_utterance.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_utterance.hpp"
#include "service/speech/system_utterance.hpp"
#include "service/speech/transcribe.hpp"
#include "service/speech/wispr_flow.hpp"
