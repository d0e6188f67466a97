// The run's output items rendered as tables of its table channel.
#pragma once

namespace omb {
struct ZvTableChannel;
}

namespace ombfront {

// Adds to `channel` one table per output item of the library's item tree
// `itemtree` (a keyed tree of the balanced-tree service) whose layout is one
// of labelled values or of note lines; returns how many.  Either null: 0.
// The channel renders them with the run's tables when it closes.  The
// ResidualPlots items become the "Residual Plot Data" table only when the
// statement asked for the plots (`plots`): the library also keeps the plot
// data of a stage whose sandwich covariance (HCCME=) needed the leverage
// pass, and that data is no table of the user's.
int renderitems(void* itemtree, omb::ZvTableChannel* channel, bool plots);

}  // namespace ombfront
