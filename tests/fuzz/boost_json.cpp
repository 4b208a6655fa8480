// Boost.JSON compiled into the fuzz targets, instrumented like the code that uses it.
#include <boost/json/src.hpp>
