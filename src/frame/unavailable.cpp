// The one report of a part of the run that this build does not carry.

#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {

int64_t ombunavailable(OmbModel* model, const char* what) {
  if (model == nullptr) return kOmbNotAvailable;
  ombmsg(msvc::messages(model), kZvLevelError, kOmbNotAvailable, what);
  ombseterror(model->runopts);
  return kOmbNotAvailable;
}

}  // namespace omb
