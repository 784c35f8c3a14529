/*
 * Maps a file type number to its name through a linear search of a small table, and tells the
 * float types from the quantised ones. Both functions first clear the guessed flag, so a guessed
 * type is treated like a stated one.
 */
#include "model-ir/gguf_file_type.hpp"

#include <array>
#include <utility>

namespace quenrith::model_ir {
namespace {

// llama.cpp's numbering; the gaps are types it no longer writes.
constexpr std::uint32_t kGuessed = 1024;  // or'ed in when a converter guessed the type
// The array's size is written out, so a new entry needs the 35 raised with it.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 35> kNames{{
    {0, "F32"},      {1, "F16"},      {2, "Q4_0"},     {3, "Q4_1"},     {7, "Q8_0"},    {8, "Q5_0"},
    {9, "Q5_1"},     {10, "Q2_K"},    {11, "Q3_K_S"},  {12, "Q3_K_M"},  {13, "Q3_K_L"}, {14, "Q4_K_S"},
    {15, "Q4_K_M"},  {16, "Q5_K_S"},  {17, "Q5_K_M"},  {18, "Q6_K"},    {19, "IQ2_XXS"}, {20, "IQ2_XS"},
    {21, "Q2_K_S"},  {22, "IQ3_XS"},  {23, "IQ3_XXS"}, {24, "IQ1_S"},   {25, "IQ4_NL"}, {26, "IQ3_S"},
    {27, "IQ3_M"},   {28, "IQ2_S"},   {29, "IQ2_M"},   {30, "IQ4_XS"},  {31, "IQ1_M"},  {32, "BF16"},
    {36, "TQ1_0"},   {37, "TQ2_0"},   {38, "MXFP4_MOE"}, {39, "NVFP4"}, {40, "Q1_0"},
}};

}  // namespace

std::optional<std::string_view> gguf_file_type_name(std::uint32_t file_type) {
  // For example 1039 is 1024 + 15, which becomes 15 and is found as Q4_K_M.
  file_type &= ~kGuessed;
  for (const auto& [number, name] : kNames) {
    if (number == file_type) return name;
  }
  return std::nullopt;
}

bool gguf_file_type_is_float(std::uint32_t file_type) {
  file_type &= ~kGuessed;
  return file_type == 0 || file_type == 1 || file_type == 32;
}

}  // namespace quenrith::model_ir
