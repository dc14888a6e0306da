# The simulated machine (included from CMakeLists.txt): registers, time, power and heat, PCI,
# MMIO, ports, physical memory and firmware tables over a machine profile.
vorn_library(vorn_platform_machine
  SOURCES Machine.cpp ServerMemory.cpp SharedRam.cpp CpuidModel.cpp AcpiLayout.cpp FirmwareMailbox.cpp PowerModel.cpp
          HostLoad.cpp UserMode.cpp EmbeddedController.cpp
  DEPS vorn_platform_profile nlohmann_json::nlohmann_json)

# The register bases profiles build on, installed in "profiles/registers" beside the executables.
file(GLOB VORN_REGISTER_BASES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/profiles/registers/*.json)
set(register_outputs)
foreach(f IN LISTS VORN_REGISTER_BASES)
  get_filename_component(n ${f} NAME)
  add_custom_command(OUTPUT ${VORN_BIN_DIR}/profiles/registers/${n}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${VORN_BIN_DIR}/profiles/registers/${n}
    DEPENDS ${f})
  list(APPEND register_outputs ${VORN_BIN_DIR}/profiles/registers/${n})
endforeach()
add_custom_target(ship_register_bases ALL DEPENDS ${register_outputs})
add_dependencies(vorn_platform_machine ship_register_bases)

vorn_test(MachineTest SOURCES tests/MachineTest.cpp DEPS vorn_platform_machine)
vorn_test(PowerModelTest SOURCES tests/PowerModelTest.cpp DEPS vorn_platform_machine)
vorn_test(MachineStateLimitTest SOURCES tests/MachineStateLimitTest.cpp DEPS vorn_platform_machine)
vorn_test(EmbeddedControllerTest SOURCES tests/EmbeddedControllerTest.cpp DEPS vorn_platform_machine)
vorn_test(MachineChipsetTest SOURCES tests/MachineChipsetTest.cpp DEPS vorn_platform_machine)
vorn_test(ProfileRegistersTest SOURCES tests/ProfileRegistersTest.cpp DEPS vorn_platform_machine)
