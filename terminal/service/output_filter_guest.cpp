#include "terminal/service/output_filter_guest.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>

namespace pelk_tmux::output_filters {

namespace {

// The integer conversion message the filters report for negative
// addresses and lengths.
constexpr const char* out_of_range = "out of range integral type conversion attempted";
constexpr const char* out_of_fuel = "all fuel consumed by WebAssembly";

std::string errors_text(const wabt::Errors& errors)
{
    std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text) {
        if (c == '\n')
            c = ' ';
    }
    return text.empty() ? "invalid WebAssembly module" : text;
}

// --- Fuel ------------------------------------------------------------------
//
// A mutable i64 global holds the fuel left. Each function entry and each
// loop head is charged the number of instructions up to the next loop head
// (branches taken early are charged in full, which keeps the bound safe);
// when the fuel cannot pay, the guest traps.

uint64_t count_cost(const wabt::ExprList& exprs);

uint64_t expr_cost(const wabt::Expr& expr)
{
    using wabt::ExprType;
    switch (expr.type()) {
    case ExprType::Block:
        return 1 + count_cost(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
    case ExprType::If: {
        auto* e = wabt::cast<wabt::IfExpr>(&expr);
        return 1 + count_cost(e->true_.exprs) + count_cost(e->false_);
    }
    case ExprType::Try: {
        auto* e = wabt::cast<wabt::TryExpr>(&expr);
        uint64_t cost = 1 + count_cost(e->block.exprs);
        for (const auto& c : e->catches)
            cost += count_cost(c.exprs);
        return cost;
    }
    case ExprType::Loop:
        return 1;  // its body pays at its own head
    default:
        return 1;
    }
}

uint64_t count_cost(const wabt::ExprList& exprs)
{
    uint64_t cost = 0;
    for (const auto& e : exprs)
        cost += expr_cost(e);
    return cost;
}

void charge(wabt::ExprList& exprs, wabt::Index fuel, uint64_t cost)
{
    using namespace wabt;
    ExprList check;
    check.push_back(std::make_unique<GlobalGetExpr>(Var(fuel, Location())));
    check.push_back(std::make_unique<ConstExpr>(Const::I64(cost)));
    check.push_back(std::make_unique<CompareExpr>(Opcode::I64LtU));
    auto when_empty = std::make_unique<IfExpr>();
    // Mark the trap as ours: no run ever has this much fuel.
    when_empty->true_.exprs.push_back(std::make_unique<ConstExpr>(Const::I64(~uint64_t(0))));
    when_empty->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(Var(fuel, Location())));
    when_empty->true_.exprs.push_back(std::make_unique<UnreachableExpr>());
    check.push_back(std::move(when_empty));
    check.push_back(std::make_unique<GlobalGetExpr>(Var(fuel, Location())));
    check.push_back(std::make_unique<ConstExpr>(Const::I64(cost)));
    check.push_back(std::make_unique<BinaryExpr>(Opcode::I64Sub));
    check.push_back(std::make_unique<GlobalSetExpr>(Var(fuel, Location())));
    exprs.splice(exprs.begin(), check);
}

// Bulk operations (memory.fill, memory.copy, memory.init and their table
// forms) do work in proportion to their length: each is charged one unit per 16
// bytes or elements of the length on top of the stack, besides
// the instruction itself, so that a run stays bounded in time.
constexpr uint64_t bulk_shift = 4;  // one unit per 16 bytes

struct Metering {
    wabt::Func& func;
    wabt::Index fuel;
    std::optional<wabt::Index> scratch;  // an i32 local holding a bulk length

    wabt::Index length_local()
    {
        if (!scratch) {
            func.local_types.AppendDecl(wabt::Type::I32, 1);
            scratch = func.GetNumParamsAndLocals() - 1;
        }
        return *scratch;
    }
};

bool is_bulk(wabt::ExprType type)
{
    using wabt::ExprType;
    return type == ExprType::MemoryFill || type == ExprType::MemoryCopy || type == ExprType::MemoryInit ||
           type == ExprType::TableFill || type == ExprType::TableCopy || type == ExprType::TableInit;
}

// Charges the length on top of the stack, leaving the stack as it was.
wabt::ExprList bulk_charge(Metering& m)
{
    using namespace wabt;
    Index n = m.length_local();
    auto cost = [&](ExprList& list) {
        list.push_back(std::make_unique<LocalGetExpr>(Var(n, Location())));
        list.push_back(std::make_unique<ConvertExpr>(Opcode::I64ExtendI32U));
        list.push_back(std::make_unique<ConstExpr>(Const::I64(bulk_shift)));
        list.push_back(std::make_unique<BinaryExpr>(Opcode::I64ShrU));
    };
    ExprList check;
    check.push_back(std::make_unique<LocalTeeExpr>(Var(n, Location())));
    check.push_back(std::make_unique<GlobalGetExpr>(Var(m.fuel, Location())));
    cost(check);
    check.push_back(std::make_unique<CompareExpr>(Opcode::I64LtU));
    auto when_empty = std::make_unique<IfExpr>();
    when_empty->true_.exprs.push_back(std::make_unique<ConstExpr>(Const::I64(~uint64_t(0))));
    when_empty->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(Var(m.fuel, Location())));
    when_empty->true_.exprs.push_back(std::make_unique<UnreachableExpr>());
    check.push_back(std::move(when_empty));
    check.push_back(std::make_unique<GlobalGetExpr>(Var(m.fuel, Location())));
    cost(check);
    check.push_back(std::make_unique<BinaryExpr>(Opcode::I64Sub));
    check.push_back(std::make_unique<GlobalSetExpr>(Var(m.fuel, Location())));
    return check;
}

void meter(wabt::ExprList& exprs, Metering& m);

void meter_expr(wabt::Expr& expr, Metering& m)
{
    using wabt::ExprType;
    switch (expr.type()) {
    case ExprType::Block:
        meter(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs, m);
        break;
    case ExprType::If: {
        auto* e = wabt::cast<wabt::IfExpr>(&expr);
        meter(e->true_.exprs, m);
        meter(e->false_, m);
        break;
    }
    case ExprType::Try: {
        auto* e = wabt::cast<wabt::TryExpr>(&expr);
        meter(e->block.exprs, m);
        for (auto& c : e->catches)
            meter(c.exprs, m);
        break;
    }
    case ExprType::Loop: {
        auto& body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
        meter(body, m);
        charge(body, m.fuel, count_cost(body) + 1);
        break;
    }
    default:
        break;
    }
}

// Charges the loops nested in exprs (not exprs themselves) and the lengths
// of bulk operations.
void meter(wabt::ExprList& exprs, Metering& m)
{
    for (auto it = exprs.begin(); it != exprs.end(); ++it) {
        if (is_bulk(it->type())) {
            wabt::ExprList check = bulk_charge(m);
            exprs.splice(it, check);
        } else {
            meter_expr(*it, m);
        }
    }
}

// --- Module checks -----------------------------------------------------------

bool read_leb_u32(const uint8_t*& p, const uint8_t* end, uint32_t& value)
{
    value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (p >= end)
            return false;
        uint8_t b = *p++;
        value |= static_cast<uint32_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

// Size of the code section, from the module's section headers.
size_t code_section_size(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    if (bytes.size() < 8)
        return 0;
    p += 8;
    while (p < end) {
        uint8_t id = *p++;
        uint32_t size;
        if (!read_leb_u32(p, end, size) || size > static_cast<size_t>(end - p))
            return 0;
        if (id == 10)
            return size;
        p += size;
    }
    return 0;
}

void check_limits(const Engine& engine, const wabt::Module& module, std::string_view bytes)
{
    auto over = [](size_t count, size_t limit, const char* what) {
        if (count > limit)
            throw FilterError("the module has " + std::to_string(count) + " " + what + ", more than the limit of " +
                              std::to_string(limit));
    };
    over(module.globals.size(), engine.max_globals, "globals");
    over(module.funcs.size(), engine.max_functions, "functions");
    over(module.tables.size(), engine.max_tables, "tables");
    over(module.elem_segments.size(), engine.max_element_segments, "element segments");
    over(module.memories.size(), engine.max_memories, "memories");
    over(module.data_segments.size(), engine.max_data_segments, "data segments");
    for (const auto* type : module.types) {
        if (const auto* f = wabt::dyn_cast<wabt::FuncType>(type)) {
            over(f->sig.param_types.size(), engine.max_params, "parameters in a function type");
            over(f->sig.result_types.size(), engine.max_results, "results in a function type");
        }
    }
    size_t code = code_section_size(bytes);
    if (code >= engine.min_code_section_for_average && !module.funcs.empty() &&
        code / module.funcs.size() < engine.min_average_body)
        throw FilterError("the module's function bodies average " + std::to_string(code / module.funcs.size()) +
                          " bytes, less than the required " + std::to_string(engine.min_average_body));
}

// Store limits: one table of at most 4096 elements, one memory of at most
// 8 MiB; growing past them fails inside the guest.
void cap_store(wabt::Module& module)
{
    constexpr uint64_t max_pages = max_memory_bytes / 65536;
    if (module.tables.size() > 1)
        throw FilterError("the module defines " + std::to_string(module.tables.size()) +
                          " tables; a filter may have one");
    for (auto* table : module.tables) {
        wabt::Limits& l = table->elem_limits;
        if (l.initial > max_table_elements)
            throw FilterError("table minimum size of " + std::to_string(l.initial) +
                              " elements exceeds the limit of " + std::to_string(max_table_elements));
        l.max = l.has_max ? std::min(l.max, max_table_elements) : max_table_elements;
        l.has_max = true;
    }
    for (auto* memory : module.memories) {
        wabt::Limits& l = memory->page_limits;
        if (l.initial > max_pages)
            throw FilterError("memory minimum size of " + std::to_string(l.initial * 65536) +
                              " bytes exceeds the limit of " + std::to_string(max_memory_bytes));
        l.max = l.has_max ? std::min(l.max, max_pages) : max_pages;
        l.has_max = true;
    }
}

}  // namespace

// --- Guest ---------------------------------------------------------------------

struct Guest::State {
    wabt::interp::Store store;
    std::unique_ptr<wabt::interp::Thread> thread;
    wabt::interp::Instance::Ptr instance;
    wabt::interp::Memory::Ptr memory;
    wabt::interp::Func::Ptr buffer;
    wabt::interp::Func::Ptr filter;
    wabt::interp::Global::Ptr fuel;
};

Guest::Guest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Guest::~Guest() = default;

std::unique_ptr<Guest> Guest::create(const Engine& engine, std::string_view module_bytes)
{
    wabt::Features features;
    wabt::Errors errors;
    wabt::Module module;
    wabt::ReadBinaryOptions read_options(features, nullptr, false, true, false);
    if (wabt::Failed(wabt::ReadBinaryIr("filter.wasm", module_bytes.data(), module_bytes.size(), read_options,
                                        &errors, &module)))
        throw FilterError(errors_text(errors));
    if (!module.imports.empty())
        throw FilterError("terminal filters cannot import host functions or WASI");
    check_limits(engine, module, module_bytes);
    cap_store(module);

    // The start function is never run.
    module.starts.clear();
    for (auto it = module.fields.begin(); it != module.fields.end();) {
        if (it->type() == wabt::ModuleFieldType::Start)
            it = module.fields.erase(it);
        else
            ++it;
    }

    // The fuel global goes last, so that the module's own global indexes stay.
    auto field = std::make_unique<wabt::GlobalModuleField>();
    field->global.type = wabt::Type::I64;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
    wabt::Index fuel_index = static_cast<wabt::Index>(module.globals.size());
    module.AppendField(std::move(field));
    for (auto* func : module.funcs) {
        if (!engine.fuel_metering)
            break;
        Metering metering{*func, fuel_index, std::nullopt};
        meter(func->exprs, metering);
        charge(func->exprs, fuel_index, count_cost(func->exprs) + 1);
    }

    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options)))
        throw FilterError("the module could not be prepared for metering");
    const auto& metered = stream.output_buffer().data;

    auto state = std::make_unique<State>();
    wabt::interp::ModuleDesc desc;
    wabt::Errors load_errors;
    wabt::ReadBinaryOptions interp_options(features, nullptr, false, true, false);
    if (wabt::Failed(wabt::interp::ReadBinaryInterp("filter.wasm", metered.data(), metered.size(), interp_options,
                                                    &load_errors, &desc)))
        throw FilterError(errors_text(load_errors));
    auto interp_module = wabt::interp::Module::New(state->store, desc);
    wabt::interp::Trap::Ptr trap;
    state->instance = wabt::interp::Instance::Instantiate(state->store, interp_module.ref(), {}, &trap);
    if (!state->instance)
        throw FilterError(trap ? trap->message() : "the module could not be instantiated");

    const auto& exports = interp_module->export_types();
    auto find = [&](const std::string& name) -> std::optional<size_t> {
        for (size_t i = 0; i < exports.size(); ++i) {
            if (exports[i].name == name)
                return i;
        }
        return std::nullopt;
    };
    auto memory_at = find("memory");
    if (!memory_at || exports[*memory_at].type->kind != wabt::interp::ExternKind::Memory)
        throw FilterError("expected a memory export");
    state->memory = state->store.UnsafeGet<wabt::interp::Memory>(state->instance->exports()[*memory_at]);

    auto function = [&](const std::string& name, size_t params) {
        auto at = find(name);
        if (!at)
            throw FilterError("failed to find function export `" + name + "`");
        const auto* type = wabt::dyn_cast<wabt::interp::FuncType>(exports[*at].type.get());
        bool ok = type && type->params.size() == params && type->results.size() == 1 &&
                  type->results[0] == wabt::Type::I32 &&
                  std::all_of(type->params.begin(), type->params.end(),
                              [](wabt::Type t) { return t == wabt::Type::I32; });
        if (!ok)
            throw FilterError("type mismatch with parameters of export `" + name + "`");
        return state->store.UnsafeGet<wabt::interp::Func>(state->instance->exports()[*at]);
    };
    state->buffer = function("ombrel_buffer_v1", 1);
    state->filter = function("ombrel_filter_v1", 6);
    state->fuel = state->store.UnsafeGet<wabt::interp::Global>(state->instance->globals().at(fuel_index));
    state->thread = std::make_unique<wabt::interp::Thread>(state->store);
    return std::unique_ptr<Guest>(new Guest(std::move(state)));
}

uint64_t Guest::fuel_left() const
{
    return state_->fuel->Get().Get<uint64_t>();
}

std::optional<std::string> Guest::run(std::string_view input, std::string_view command, uint16_t columns,
                                      uint16_t rows)
{
    using wabt::interp::Value;
    State& s = *state_;
    uint64_t capacity = std::min<uint64_t>(input.size() + buffer_headroom, max_input_bytes);
    uint64_t total = capacity + command.size();
    if (total >= (uint64_t(1) << 31))
        throw FilterError(out_of_range);

    s.fuel->UnsafeSet(Value::Make(static_cast<uint64_t>(fuel_per_run)));
    auto call = [&](wabt::interp::Func::Ptr& func, const wabt::interp::Values& params) {
        wabt::interp::Values results;
        wabt::interp::Trap::Ptr trap;
        if (wabt::Failed(func->Call(*s.thread, params, results, &trap))) {
            if (fuel_left() == ~uint64_t(0))
                throw FilterError(out_of_fuel);
            throw FilterError(trap ? trap->message() : "the filter trapped");
        }
        return results.at(0).Get<int32_t>();
    };

    int32_t address = call(s.buffer, {Value::Make(static_cast<uint32_t>(total))});
    if (address < 0)
        throw FilterError(out_of_range);
    uint64_t p = static_cast<uint32_t>(address);
    if (p + total > s.memory->ByteSize())
        throw FilterError("guest buffer is outside its memory");
    std::memcpy(s.memory->UnsafeData() + p, input.data(), input.size());
    std::memcpy(s.memory->UnsafeData() + p + capacity, command.data(), command.size());

    int32_t result = call(s.filter, {Value::Make(static_cast<uint32_t>(p)), Value::Make(static_cast<uint32_t>(input.size())),
                                     Value::Make(static_cast<uint32_t>(capacity)),
                                     Value::Make(static_cast<uint32_t>(command.size())),
                                     Value::Make(static_cast<uint32_t>(columns)), Value::Make(static_cast<uint32_t>(rows))});
    if (result == -1)
        return std::nullopt;
    if (result < -1)
        throw FilterError(out_of_range);
    if (static_cast<uint64_t>(result) > capacity)
        throw FilterError("output length exceeds the guest buffer capacity");
    // Memory only grows, so the buffer is still inside it.
    return std::string(reinterpret_cast<const char*>(s.memory->UnsafeData() + p), static_cast<size_t>(result));
}

}  // namespace pelk_tmux::output_filters
