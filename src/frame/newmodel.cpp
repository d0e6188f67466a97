// Creation of model contexts through the extension object.
#include "frame/frame.h"

namespace omb {

OmbModel* ombnewmodel(OmbExtension*, OmbInstance*) {
  // Model contexts are not part of this library yet: say so instead of
  // handing the host an object it could not drive.
  ZvHost* host = ombhost();
  if (host != nullptr) ombmsg(host->defaultmessages, kZvLevelError, kOmbMsgNoModels);
  return nullptr;
}

}  // namespace omb
