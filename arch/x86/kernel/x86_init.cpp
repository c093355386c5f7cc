// Default platform operations; platform detection replaces them slot by slot.
#include <asm/memtype.h>
#include <asm/x86_init.h>

struct x86_platform_ops x86_platform = {
	.legacy = {},
	.set_legacy_features = nullptr,
	.is_untracked_pat_range = is_ISA_range,
};

struct x86_init_ops x86_init = {
	.irqs =
		{
			.pre_vector_init = init_ISA_irqs,
			.intr_init = native_init_IRQ,
			.intr_mode_select = apic_intr_mode_select,
			.intr_mode_init = apic_intr_mode_init,
			.create_pci_msi_domain = native_create_pci_msi_domain,
		},
};
