// The "lark" and "ebnf" source formats of the import pipeline: each parses
// its text, turns every literal back into the source bytes it stands for
// (`literals_as_source_bytes`) and compiles with table construction 2.
//
// Callers: the Python layer's grammar-text constructors, the fuzz targets.
#pragma once

#include "compiler/pipeline/import_pipeline.hpp"

namespace quarvel::import::lark {

compiler::pipeline::SourceFormat lark_source_format();
compiler::pipeline::SourceFormat ebnf_source_format();

}  // namespace quarvel::import::lark
