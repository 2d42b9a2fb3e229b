// The JSON record toolkit in one include: values, parsing, the writer, codecs, record and enum
// descriptions, lenient field readers and the sorted rewrite. See each header for its rules.
#pragma once

#include "core/json/codec.h"
#include "core/json/debug.h"
#include "core/json/errors.h"
#include "core/json/lenient.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/json/rewrite.h"
#include "core/json/value.h"
#include "core/json/variants.h"
#include "core/json/writer.h"
