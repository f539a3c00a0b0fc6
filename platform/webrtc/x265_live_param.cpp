#include "x265_live_param.hpp"

namespace ombrel::streaming {

bool setLiveX265Param(x265_param* param, int width, int height, int fps, int keyframeInterval) {
  if (!param || x265_param_default_preset(param, "ultrafast", "zerolatency") < 0) return false;
  x265_param_parse(param, "log-level", "none");
  param->sourceWidth = width;
  param->sourceHeight = height;
  param->internalCsp = X265_CSP_I420;
  param->fpsNum = fps;
  param->fpsDenom = 1;
  param->frameNumThreads = 1;
  param->lookaheadDepth = 0;
  param->bframes = 0;
  param->bFrameAdaptive = X265_B_ADAPT_NONE;
  param->rc.cuTree = 0;
  param->scenecutThreshold = 0;
  param->maxSlices = 1;
  param->bEnableWavefront = 1;
  param->bRepeatHeaders = 1;
  param->bAnnexB = 1;
  param->bEmitInfoSEI = 0;  // the encoder's settings as text in every keyframe
  param->keyframeMax = keyframeInterval;
  param->keyframeMin = 1;
  // Constant QP, forced frame by frame (FrameQpControl): libx265 spends
  // nothing on estimating frames' costs at low resolution for a rate
  // control of its own, nor on adaptive quantization.
  param->rc.rateControlMode = X265_RC_CQP;
  return true;
}

}  // namespace ombrel::streaming
