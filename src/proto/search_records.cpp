/*
 * Defines, in one translation unit, the codecs the header declares from the same list.
 */
#include "proto/search_records.hpp"

QM_PROTO_SEARCH_RECORDS(QM_PROTO_DEFINE_CODEC)
