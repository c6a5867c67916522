# Base profile: Zandrel minimal base image.
#
# The generated build file declares `output_directory` and names the
# build; the raw disk lands in {output_directory}/{build name}.raw.
# The image checksum is a required variable: set it with the image's
# `override` (for example iso_checksum: "sha256:...") so that the
# downloaded base image is always checked against a pinned value.

variable "img_format" {
  type    = string
  default = "raw"
}

variable "profile_version" {
  type    = string
  default = "latest"
}

variable "image_base_url" {
  type    = string
  default = "https://elements.zandrel.dev/images/zandrel-base-minimal"
}

variable "image_file" {
  type    = string
  default = "zandrel-base-minimal.qcow2"
}

variable "iso_checksum" {
  type        = string
  description = "Checksum of the base image, such as sha256:<hex>"
}

variable "disk_size" {
  type    = string
  default = "10G"
}

variable "memory" {
  type    = number
  default = 2048
}

variable "cpus" {
  type    = number
  default = 2
}

variable "accelerator" {
  type    = string
  default = "kvm"
}

variable "ssh_username" {
  type    = string
  default = "zandrel"
}

variable "ssh_password" {
  type      = string
  default   = "packer"
  sensitive = true
}

locals {
  # cloud-init seed: lets packer log in over SSH for the provisioning steps.
  user_data = <<-EOT
    #cloud-config
    ssh_pwauth: true
    users:
      - name: ${var.ssh_username}
        plain_text_passwd: ${var.ssh_password}
        lock_passwd: false
        sudo: ALL=(ALL) NOPASSWD:ALL
        shell: /bin/bash
  EOT
}

source "qemu" "zandrel-base-minimal" {
  iso_url          = "${var.image_base_url}/${var.profile_version}/${var.image_file}"
  iso_checksum     = var.iso_checksum
  disk_image       = true
  disk_size        = var.disk_size
  format           = var.img_format
  output_directory = var.output_directory
  vm_name          = "${source.name}.raw"
  accelerator      = var.accelerator
  memory           = var.memory
  cpus             = var.cpus
  headless         = true
  net_device       = "virtio-net"
  disk_interface   = "virtio"
  cd_label         = "cidata"
  cd_content = {
    "meta-data" = ""
    "user-data" = local.user_data
  }
  ssh_username     = var.ssh_username
  ssh_password     = var.ssh_password
  ssh_timeout      = "20m"
  shutdown_command = "sudo cloud-init clean --logs && sudo shutdown -P now"
}
