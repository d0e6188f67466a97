// Joins the model-context code to the extension object.
// This file sees the model record only through the model code's headers.
#include "frame/model.h"
#include "frame/run.h"

namespace omb {

void* ombnewmodelslot(void* ext, void* instance) { return ombnewmodel(ext, instance); }

}  // namespace omb
