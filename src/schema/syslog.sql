CREATE TABLE IF NOT EXISTS `syslog` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `owner` bigint NOT NULL COMMENT '属主的ID',
  `net_id` varchar(32) NOT NULL COMMENT '网络ID',
  `net_name` varchar(64) NOT NULL COMMENT '网络名称',
  `node_no` int NOT NULL COMMENT '节点编号',
  `node_name` varchar(64) NOT NULL COMMENT '节点名称',
  `node_sn` varchar(64) NOT NULL COMMENT '节点硬件序列号',
  `event` varchar(32) NOT NULL COMMENT '事件',
  `data` text NULL COMMENT '关联数据',
  `created` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB COMMENT='设备日志'
