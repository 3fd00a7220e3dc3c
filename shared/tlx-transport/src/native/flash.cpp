#include <tlx_transport/native/flash.hpp>

#include <fmt/format.h>

#include <vorn_smp/mcuboot.hpp>

namespace tlx_transport::native::flash {

namespace {

using tlx_core::Json;
namespace firmware = vorn_core::firmware;

FirmwareTarget target_for(std::uint16_t pid, firmware::Bytes const& image)
{
    return { std::string(firmware::model_name_for_pid(pid)), image.size() };
}

FirmwareTarget half_target(std::string_view half, std::vector<std::uint8_t> const& image)
{
    auto version = vorn_smp::image_version(image);
    auto name = version ? fmt::format("{} half v{}", half, vorn_smp::version_text(*version)) : fmt::format("{} half", half);
    return { std::move(name), image.size() };
}

} // namespace

std::string_view format_variant(FirmwareFormat format)
{
    switch (format) {
    case FirmwareFormat::DfuBinary:
        return "DfuBinary";
    case FirmwareFormat::TindralDual:
        return "TindralDual";
    case FirmwareFormat::IntelHex:
        return "IntelHex";
    case FirmwareFormat::Bundle:
        return "Bundle";
    }
    return {};
}

Json to_json(FirmwareSource const& source)
{
    if (auto const* pellum = std::get_if<firmware_source::Pellum>(&source))
        return tlx_core::tagged("Pellum", Json { { "layout_id", pellum->layout_id }, { "revision_id", pellum->revision_id } });
    if (auto const* file = std::get_if<firmware_source::File>(&source))
        return tlx_core::tagged("File", Json { { "name", file->name } });
    return tlx_core::tagged("Radio", Json { { "version", std::get<firmware_source::Radio>(source).version } });
}

Json to_json(FirmwareDescriptor const& descriptor)
{
    Json targets = Json::array();
    for (auto const& target : descriptor.targets)
        targets.push_back(Json { { "name", target.name }, { "bytes", target.bytes } });
    Json out = Json::object();
    out["format"] = std::string(format_variant(descriptor.format));
    out["source"] = to_json(descriptor.source);
    out["targets"] = std::move(targets);
    out["bytes"] = descriptor.bytes;
    out["version"] = descriptor.version ? Json(*descriptor.version) : Json(nullptr);
    return out;
}

FirmwareDescriptor firmware_descriptor_for_image(firmware::Firmware const& parsed, FirmwareSource source)
{
    FirmwareDescriptor descriptor { .source = std::move(source) };
    if (auto const* binary = std::get_if<firmware::DfuBinary>(&parsed.value)) {
        descriptor.format = FirmwareFormat::DfuBinary;
        descriptor.targets = { target_for(binary->pid, binary->image) };
    } else if (auto const* dual = std::get_if<firmware::TindralDual>(&parsed.value)) {
        descriptor.format = FirmwareFormat::TindralDual;
        descriptor.targets = { target_for(dual->first.pid, dual->first.image), target_for(dual->second.pid, dual->second.image) };
    } else {
        descriptor.format = FirmwareFormat::IntelHex;
        descriptor.bytes = std::get<firmware::IntelHex>(parsed.value).image.size();
    }
    for (auto const& target : descriptor.targets)
        descriptor.bytes += target.bytes;
    return descriptor;
}

FirmwareDescriptor firmware_descriptor_for_bundle(vorn_smp::Bundle const& bundle, FirmwareSource source)
{
    FirmwareDescriptor descriptor { .format = FirmwareFormat::Bundle, .source = std::move(source) };
    descriptor.targets = { half_target("Right", bundle.right), half_target("Left", bundle.left) };
    descriptor.bytes = bundle.right.size() + bundle.left.size();
    if (!bundle.name.empty())
        descriptor.version = bundle.name;
    return descriptor;
}

} // namespace tlx_transport::native::flash
