// libombrix.so is assembled from the subsystem components linked whole; the
// exported entry points themselves live in frame/.
